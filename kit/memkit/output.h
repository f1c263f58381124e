// memkit's output: the rows as a table, CSV or JSON, all three from one list
// of columns.
#ifndef KIT_MEMKIT_OUTPUT_H
#define KIT_MEMKIT_OUTPUT_H

#include "allocators.h"
#include "experiments.h"
#include "row.h"

enum Form { table, csv, json, svg };

// The form that name names; false if none.
bool form_named(const char *name, Form *form);

// What comes before the first experiment, the heading of each, and after the
// last.  The table's start names the allocators other than glibc's, and
// says when glibc's tunables are set that they do not reach them.
void print_start(Form form, const Allocator *allocators, int allocator_count, bool glibc_tunables);
void print_heading(Form form, std::uint64_t kib, const Experiment &experiment);
// first: the first row of the whole output.
void print_row(Form form, const Experiment &experiment, const Row &row, bool first);
void print_end(Form form);

// "4 KiB", "1 MiB" or "1000 B"; "-" for none.
const char *block_label(std::uint64_t block, char *label, size_t label_size);

// The table's label of a row of run, at a pause where processes pause.
void label_row(const Experiment &experiment, const Run &run, int processes, Row *row);

#endif
