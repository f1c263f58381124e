// memkit's output: the rows as a table, CSV or JSON, all three from one list
// of columns.
#ifndef KIT_MEMKIT_OUTPUT_H
#define KIT_MEMKIT_OUTPUT_H

#include "allocators.h"
#include "experiments.h"
#include "row.h"

#include <cstddef>

enum Form { table, csv, json, svg };

// The form that name names; false if none.
bool form_named(const char *name, Form *form);

// What memkit writes to its standard output, formatted and not yet written.
// It is written where memkit also hears the ending signals: through a
// descriptor of its own that never blocks, where standard output is a pipe
// or a terminal.  The text grows to hold whatever is added before it is
// written, a section side by side or a picture as much as a row.
struct Output {
    Form form = table;
    int fd = 1;
    char *text = nullptr;
    size_t size = 0;    // bytes of room in text
    size_t length = 0;  // bytes of text
    size_t written = 0; // of them, written
    bool rows = false;  // a row has been added
    bool ended = false; // and the end
    bool failed = false;
    int error = 0; // errno of the failure
};

// Standard output in form.
void open_output(Output *output, Form form);

// Formats onto what is not yet written, as printf does.  Should there be no
// memory for it, the output has failed, and deliver() says so.
__attribute__((format(printf, 2, 3))) void add(Output *output, const char *format, ...);
// Up to a part of length bytes, so that a long text is written in turn;
// returns how many it took.
size_t add_bytes(Output *output, const char *bytes, size_t length);

// What comes before the first experiment, the heading of each, a row, and
// what comes after the last.  The table's start names the allocators other
// than glibc's, and says when glibc's tunables are set that they do not
// reach them.
void print_start(Output *output, const Allocator *allocators, int allocator_count,
                 bool glibc_tunables);
void print_heading(Output *output, std::uint64_t kib, const Experiment &experiment);
void print_row(Output *output, const Experiment &experiment, const Row &row);
void print_end(Output *output);

// Writes what has been added.  Returns 0 once all is written, or the number
// of the ending signal that came through signals first; -1, with errno set,
// if the write failed or there was no memory for the text, after which
// nothing is written any more.
int deliver(Output *output, int signals);

// One part of what has been added, once poll() says that the descriptor
// takes it; false, with errno set, if the write failed.  The output waits
// while it holds text not yet written.
bool write_part(Output *output);
inline bool waiting(const Output &output) {
    return !output.failed && output.written < output.length;
}

// After a run cut short: writes the rest of what was being written and, in
// JSON, the end of the list, so that the output is whole rows and JSON a
// document that parses, for as long as the reader takes them within a
// second; no signal stops it.  False if they were not all written.
bool cut_short(Output *output);

// Now, in milliseconds of CLOCK_MONOTONIC.
long long monotonic_ms();

// A figure of the row as a share of the memory obtained, where it is one a
// reader can use: not below null's figure, nor of less memory than null's
// own pages, a few of which move with any probe.  False where it is not.
bool share_of(const Row &row, Figure figure, double *share);

// "4 KiB", "1 MiB" or "1000 B"; "-" for none.
const char *block_label(std::uint64_t block, char *label, size_t label_size);

// The table's label of a row of run, at a pause where processes pause.
void label_row(const Experiment &experiment, const Run &run, int processes, Row *row);

#endif
