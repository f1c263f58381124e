// Building blocks of the memory experiments.
#ifndef KIT_HELPERS_H
#define KIT_HELPERS_H

#include "protocol.h"

#include <cstdint>

// Sets all n bytes of buf to one value, a fresh draw of rand(); buf must not be null.
void randomize(char *buf, std::uint64_t n);

// The block size of clean(b) and dirty(b), and of the probes by default.
constexpr std::uint64_t default_block = 1024;

// How many blocks of block bytes b bytes take, rounded up; none when block is 0.
std::uint64_t blocks_for(std::uint64_t b, std::uint64_t block);

// Obtain blocks_for(b, block) zero-filled blocks of block bytes that are
// never freed, from the heap or, past the allocator's threshold, as mappings
// of their own: clean leaves them unwritten, dirty fills each with its own
// random byte.  A block that cannot be obtained is skipped; the forms with a
// block size return how many were, the others ignore them and use blocks of
// default_block bytes.
std::uint64_t clean(std::uint64_t b, std::uint64_t block);
std::uint64_t dirty(std::uint64_t b, std::uint64_t block);
void clean(std::uint64_t b);
void dirty(std::uint64_t b);

// Prints the process id and asks the user to inspect its map, in the banner
// of protocol.h, then waits for one character of standard input (or its
// end).  Returns 0.
int interlude();
// The first half of interlude: the process id and the banner, flushed.
void announce();

// Fresh anonymous memory of bytes, page-aligned and never written, straight
// from the kernel rather than the allocator; null when it is refused.
char *fresh(std::uint64_t bytes);

// Write, or read, one byte every step bytes of buf from its first: a step of
// 1 takes every byte, a step of the page size one byte per page.  peek
// returns the sum of what it read, so that the reads are made.
void touch(char *buf, std::uint64_t bytes, std::uint64_t step);
std::uint64_t peek(const char *buf, std::uint64_t bytes, std::uint64_t step);

// The size of a transparent huge page in bytes, where this process may have
// them; 0, with the reason in why, where it may not: a kernel without them,
// a system setting of never, or a parent that turned them off with prctl,
// which its descendants inherit.
std::uint64_t huge_page_bytes(char *why, int why_size);

// The system's setting of transparent huge pages, as the kernel shows it
// ("always [madvise] never", without its line end), and the word of it in
// brackets, the one in force: empty when none is.  False when it cannot be
// read.
struct HugePagesSetting {
    char line[128];
    char chosen[16];
};
bool read_huge_pages_setting(HugePagesSetting *setting);

#endif
