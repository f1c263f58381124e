// memkit's output: the rows as a table, CSV or JSON, all three from one list
// of columns.
#ifndef KIT_MEMKIT_OUTPUT_H
#define KIT_MEMKIT_OUTPUT_H

#include "experiments.h"
#include "row.h"

enum Form { table, csv, json };

// The form that name names; false if none.
bool form_named(const char *name, Form *form);

// What comes before the first experiment, the heading of each, and after the last.
void print_start(Form form);
void print_heading(Form form, std::uint64_t kib, const Experiment &experiment);
// first: the first row of the whole output.
void print_row(Form form, const Experiment &experiment, const Row &row, bool first);
void print_end(Form form);

// The table's label of a row of run, at a pause where processes pause.
void label_row(const Experiment &experiment, const Run &run, int processes, Row *row);

#endif
