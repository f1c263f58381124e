// The command line of the probes that grow the heap before they pause.
#ifndef KIT_PROBE_H
#define KIT_PROBE_H

#include <cstddef>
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
// operands are not that, or after a message when the blocks' chunks would
// take more than the machine's memory and swap, or the process's limits.
int probe(int argc, char **argv, std::uint64_t (*grow)(std::uint64_t bytes, std::uint64_t block));

// Reads a count of KiB, then up to extra more operands into bytes[], each a
// count of bytes from 1 to most, left as they are when left out.  False, and
// the usage line with its operands' names, when the operands are not that.
bool operands(int argc, char **argv, const char *names, std::uint64_t *kib, std::uint64_t *bytes,
              int extra, std::uint64_t most);

// What a probe's request costs: the memory obtained whole; blocks, each in a
// chunk of the allocator's; forked's memory and the child's copies of half of
// it; freed's blocks, the list of them, and as many obtained again while
// those not freed are held; threads' blocks, each thread's in an arena of its
// own; mapped's file, written through a private mapping, whose pages are
// memory too where the file is (tmpfs); stacked's main stack grown by all of
// it and a thread's by half; or address space that is never written, which
// costs no memory.  A probe that is given no size costs nothing.
enum Cost {
    nothing,
    whole,
    in_blocks,
    with_copies,
    freed_again,
    in_arenas,
    file_pages,
    on_stacks,
    untouched
};

// A request as its probe is given it: its cost, the KiB, the block size (0:
// obtained whole), the step, and the threads that obtain the blocks.
struct Demand {
    Cost cost;
    std::uint64_t kib;
    std::uint64_t block = 0;
    std::uint64_t step = 1;
    std::uint64_t threads = 0;
};

// The chunk that glibc's allocator takes for a block of bytes: the block and
// an 8-byte header rounded up to 16 bytes, 32 at least; from 128 KiB, a
// mapping of its own, rounded up to pages.
std::uint64_t chunk_bytes(std::uint64_t block);

// The memory in KiB of kib in blocks of block bytes (0: obtained whole) with
// a step, the most of memory that the probe will hold at once.
std::uint64_t cost_kib(Cost cost, std::uint64_t kib, std::uint64_t block, std::uint64_t step);

// The address space in KiB that the demand maps, beyond what the probe
// starts with: its memory, but the child's copies, which are the child's,
// and a file's pages, which are the mapping's; with the 64 MiB that glibc's
// allocator reserves for each thread's arena, if reserved, and its stack;
// all of stacked's two stacks; and what is never written.
std::uint64_t space_kib(const Demand &demand, bool reserved);

// The size of this process's [stack] in KiB (VmStk); the room that the hard
// stack limit leaves it to grow, UINT64_MAX for none; and the gap down to the
// mapping below it less the kernel's guard gap of 256 pages, 0 where unknown.
std::uint64_t stack_kib();
std::uint64_t stack_room_kib();
std::uint64_t stack_gap_kib();

// Whether the kernel may grant this process address space past the
// machine's memory and swap: not where it never overcommits
// (/proc/sys/vm/overcommit_memory 2) or a limit of address space or data is
// set; if not, why in reason.
bool may_overcommit(char *reason, size_t reason_size);

// Whether the folder where mapped makes its file, $TMPDIR or /var/tmp,
// keeps its files in memory (tmpfs, ramfs).
const char *temporary_folder();
bool files_in_memory();

// Whether the cost is within the machine's memory and swap, and within the
// room that the process's limits of address space and data (RLIMIT_AS,
// RLIMIT_DATA) leave it, where they are set; if not, why in reason, as
// "N KiB is more than this machine's memory and swap, M KiB".  The room is
// what the process's own VmSize leaves, or vm_size_kib where that is larger:
// the VmSize of a probe that starts larger.
bool affordable(const Demand &demand, std::uint64_t vm_size_kib, char *reason, size_t reason_size);

// False, after "PROGRAM: REASON" on standard error, when it is not affordable.
bool within_memory(const char *program, const Demand &demand);
// Says on standard error how many of count blocks could not be obtained, if any.
void tell_missing(const char *program, std::uint64_t missing, std::uint64_t count);

// The command line of the probes that take their memory whole: reads a
// count of KiB and a step in bytes (the page size when left out), then
// obtains the KiB as fresh() memory, saying so if it cannot, when *bytes
// becomes 0.  False, before anything is obtained, after the usage line or
// the refusal of a size past memory and swap.
bool fresh_memory(int argc, char **argv, Cost cost, char **memory, std::uint64_t *bytes,
                  std::uint64_t *step);

#endif
