// memkit's output: the rows as a table, CSV or JSON, all three from one list
// of columns, added to what the writer writes.
#ifndef KIT_MEMKIT_OUTPUT_H
#define KIT_MEMKIT_OUTPUT_H

#include "allocators.h"
#include "experiments.h"
#include "figures.h"
#include "row.h"
#include "writer.h"

#include <cstddef>

// A CSV field, quoted if it holds a separator, a quote or a line end, its
// quotes doubled; a JSON string, its quotes, backslashes and control
// characters escaped.
void add_csv_text(Output *output, const char *text);
void add_json_text(Output *output, const char *text);

// The form that name names; false if none.
bool form_named(const char *name, Form *form);

// What comes before the first experiment, the heading of each, a row, and
// what comes after the last.  The table's start names the allocators other
// than glibc's, and says when glibc's tunables are set that they do not
// reach them.
void print_start(Output *output, const Allocator *allocators, int allocator_count,
                 bool glibc_tunables);
void print_heading(Output *output, std::uint64_t kib, const Experiment &experiment);
void print_row(Output *output, const Experiment &experiment, const Row &row);
void print_end(Output *output);

// After a run cut short: writes the rest of what was being written and, in
// JSON, the end of the list, so that the output is whole rows and JSON a
// document that parses, for as long as the reader takes them within a
// second; no signal stops it.  False if they were not all written.
bool cut_short(Output *output);

#endif
