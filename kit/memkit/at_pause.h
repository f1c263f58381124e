// The measurement of a probe's processes at one of its pauses: the blocks
// that it could not obtain, whether the allocator was preloaded, and a row
// for each process, its figures as measured, not yet less the baseline.
#ifndef KIT_MEMKIT_AT_PAUSE_H
#define KIT_MEMKIT_AT_PAUSE_H

#include "allocators.h"
#include "experiments.h"
#include "messages.h"
#include "row.h"

#include <cstddef>
#include <cstdio>
#include <sys/types.h>

// A row as measured, and which of the processes that paused with it it is:
// another process's faults count from its own start.
struct Measured {
    Row row;
    int process;
};

// What the rows of a run are taken with.
struct Taking {
    const Experiment *experiment;
    const Run *run;
    const Allocator *allocator;
    const Request *request;
    bool glibc_tunables;
};

// The row that a run's pauses fill in turn, what the pauses before have
// told of the blocks kept.
Row first_row(const Taking &taking);

// Measures the count processes pids[] (the probe's own first) that wait at
// the run's pause, given what the probe has told on its errors, whose count
// since its last pause it takes.  Adds their rows at rows[]; messages go to
// notes, and *missing becomes true if blocks were missing.  False, after a
// message, when the allocator was not preloaded or a map could not be read:
// the run fails.
bool take_pause(const Taking &taking, int pause, const pid_t *pids, int count, Errors *told,
                Row *row, Measured *rows, bool *missing, FILE *notes);

// The figures of a row as measured, less the baseline of its allocator.
void less_baseline(const Measured &measured, const Row &baseline, Row *row);

#endif
