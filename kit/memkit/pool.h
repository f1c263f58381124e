// The pool that runs the probes, many at a time, and writes their rows in
// the order of the experiments.
#ifndef KIT_MEMKIT_POOL_H
#define KIT_MEMKIT_POOL_H

#include "report.h"

#include <cstdint>

// Runs every run of the chosen experiments under each allocator, at most
// workers probes at a time, and no more at once than what they cost leaves
// of the machine's available memory, or of the memory cgroup's limit, and
// than their processes and threads leave of the user's limit on them,
// though one always runs alone.  A run
// that two experiments share is measured once.  Adds to the output, as
// soon as all before them are measured, each experiment's heading and rows,
// or its section side by side, keeping the rows where the report keeps
// them.  On a signal, a failed write or a failed run it ends every probe
// and returns why, for the caller to end the report.
Ending run_pool(Report *report, int workers);

#endif
