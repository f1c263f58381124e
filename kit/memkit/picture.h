// The picture of a whole report: the experiments drawn from its rows.
#ifndef KIT_MEMKIT_PICTURE_H
#define KIT_MEMKIT_PICTURE_H

#include "allocators.h"
#include "row.h"

#include <cstdint>
#include <cstdio>

// Writes one SVG document to out: the charts of each experiment that ran
// and is among those chosen (a list of names separated by commas; null for
// all), as the experiment table has them.  rows holds every row of the
// experiments that ran, in their order, each experiment's under each
// allocator in turn: row_count of them.  argv is the command line, which the
// picture shows.  False, with errno set, if the document could not be written.
bool print_picture(FILE *out, int argc, char *const *argv, std::uint64_t kib, const char *chosen,
                   const Allocator *allocators, int allocator_count, const Row *rows,
                   int row_count);

#endif
