// The arithmetic of rows that the table, the comparison and the picture
// share: a figure as a share, a block's label, a row's label.
#ifndef KIT_MEMKIT_FIGURES_H
#define KIT_MEMKIT_FIGURES_H

#include "experiments.h"
#include "row.h"

#include <cstddef>
#include <cstdint>

// The least memory obtained, in pages, that a bar is a share of.
constexpr int bar_least_pages = 64;

// A figure of the row as a share of the memory obtained, where it is one a
// reader can use: not below null's figure, nor of less memory than null's
// own pages, a few of which move with any probe.  False where it is not.
bool share_of(const Row &row, Figure figure, double *share);

// "4 KiB", "1 MiB" or "1000 B"; "-" for none.
const char *block_label(std::uint64_t block, char *label, size_t label_size);

// The table's label of a row of run, at a pause where processes pause.
void label_row(const Experiment &experiment, const Run &run, int processes, Row *row);

#endif
