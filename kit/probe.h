// The command line of the probes that grow the heap before they pause.
#ifndef KIT_PROBE_H
#define KIT_PROBE_H

#include <cstdint>

// The largest count of bytes an operand takes after the KiB: 1 GiB.
constexpr std::uint64_t block_max = std::uint64_t{1} << 30;

// Reads a count of KiB and an optional block size in bytes (1024 when left
// out), grows the heap with grow(), then pauses in interlude().  Returns the
// exit status: 1, after the usage line and before anything is allocated,
// when the operands are not that.
int probe(int argc, char **argv, void (*grow)(std::uint64_t bytes, std::uint64_t block));

// Reads a count of KiB, then up to extra more operands into bytes[], each a
// count of bytes from 1 to most, left as they are when left out.  False, and
// the usage line with its operands' names, when the operands are not that.
bool operands(int argc, char **argv, const char *names, std::uint64_t *kib, std::uint64_t *bytes,
              int extra, std::uint64_t most);

#endif
