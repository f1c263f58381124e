// The command line of the probes that grow the heap before they pause.
#ifndef KIT_PROBE_H
#define KIT_PROBE_H

#include <cstdint>

// Reads a count of KiB and an optional block size in bytes (1024 when left
// out), grows the heap with grow(), then pauses in interlude().  Returns the
// exit status: 1, after the usage line and before anything is allocated,
// when the operands are not that.
int probe(int argc, char **argv, void (*grow)(std::uint64_t bytes, std::uint64_t block));

#endif
