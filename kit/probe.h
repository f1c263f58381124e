// The command line of the probes that grow the heap before they pause.
#ifndef KIT_PROBE_H
#define KIT_PROBE_H

#include <cstdint>

// 2^54 KiB is 2^64 bytes, which no byte count holds.
constexpr std::uint64_t kib_limit = std::uint64_t{1} << 54;

// The largest count of bytes an operand takes after the KiB: 1 GiB.
constexpr std::uint64_t block_max = std::uint64_t{1} << 30;

// A plain decimal whole number below limit: digits only, no sign, no space,
// not empty.  False, with value untouched, for anything else.
bool parse_below(const char *text, std::uint64_t limit, std::uint64_t *value);

// Reads a count of KiB and an optional block size in bytes (1024 when left
// out), grows the heap with grow(), says on standard error how many blocks it
// could not obtain, if any, then pauses in interlude().  Returns the exit
// status: 1, before anything is allocated, after the usage line when the
// operands are not that, or after a message when the count is more than the
// machine's memory and swap.
int probe(int argc, char **argv, std::uint64_t (*grow)(std::uint64_t bytes, std::uint64_t block));

// Reads a count of KiB, then up to extra more operands into bytes[], each a
// count of bytes from 1 to most, left as they are when left out.  False, and
// the usage line with its operands' names, when the operands are not that.
bool operands(int argc, char **argv, const char *names, std::uint64_t *kib, std::uint64_t *bytes,
              int extra, std::uint64_t most);

// False, after a message, when kib is more than the machine's memory and swap.
bool within_memory(const char *program, std::uint64_t kib);
// Says on standard error how many of count blocks could not be obtained, if any.
void tell_missing(const char *program, std::uint64_t missing, std::uint64_t count);

// The command line of the probes that take their memory whole: reads a
// count of KiB and a step in bytes (the page size when left out), then
// obtains the KiB as fresh() memory, saying so if it cannot, when *bytes
// becomes 0.  False, before anything is obtained, after the usage line or
// the refusal of a size past memory and swap.
bool fresh_memory(int argc, char **argv, char **memory, std::uint64_t *bytes, std::uint64_t *step);

#endif
