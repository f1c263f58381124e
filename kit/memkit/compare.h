// The table of several allocators side by side: for each row of an
// experiment, the figures it compares under each allocator.
#ifndef KIT_MEMKIT_COMPARE_H
#define KIT_MEMKIT_COMPARE_H

#include "allocators.h"
#include "experiments.h"
#include "row.h"
#include "writer.h"

#include <cstdint>

// Adds to output the experiment's heading and its rows, rows_of(experiment) of them
// for each allocator in turn in rows[].
void print_side_by_side(Output *output, std::uint64_t kib, const Experiment &experiment,
                        const Allocator *allocators, int allocator_count, const Row *rows);

#endif
