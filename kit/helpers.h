// Building blocks of the memory experiments.  The kit's probes and a probe of
// one's own alike, in C or in C++: the module is installed with this header
// and a pkg-config file.  For C the names have C linkage and the header the C
// library's own; the forms with a block size are clean_blocks and
// dirty_blocks, which C++ also has as two-argument clean and dirty.
#ifndef KIT_HELPERS_H
#define KIT_HELPERS_H

#ifdef __cplusplus
#include <cstdint>
extern "C" {
#else
#include <stdbool.h>
#include <stdint.h>
#endif

// Sets all n bytes of buf to one value, a fresh draw of rand(); buf must not be null.
void randomize(char *buf, uint64_t n);

// The block size of clean(b) and dirty(b), and of the probes by default.
static const uint64_t default_block = 1024;

// How many blocks of block bytes b bytes take, rounded up; none when block is 0.
uint64_t blocks_for(uint64_t b, uint64_t block);

// Obtain blocks_for(b, block) zero-filled blocks of block bytes that are
// never freed, from the heap or, past the allocator's threshold, as mappings
// of their own: clean leaves them unwritten, dirty fills each with its own
// random byte.  A block that cannot be obtained is skipped; the forms with a
// block size return how many were, the others ignore them and use blocks of
// default_block bytes.
uint64_t clean_blocks(uint64_t b, uint64_t block);
uint64_t dirty_blocks(uint64_t b, uint64_t block);
void clean(uint64_t b);
void dirty(uint64_t b);

// Prints the process id and asks the user to inspect its map, in the banner
// that memkit reads (the kit's protocol.h), then waits for one character of standard input (or its
// end).  Returns 0.
int interlude(void);
// The first half of interlude: the process id and the banner, flushed.
void announce(void);
// The same for a pause of the name given, which memkit shows for it: a line
// "pause NAME" before the banner, the name up to its first line end.
int interlude_named(const char *name);
void announce_named(const char *name);

// Fresh anonymous memory of bytes, page-aligned and never written, straight
// from the kernel rather than the allocator; null when it is refused.
char *fresh(uint64_t bytes);

// Write, or read, one byte every step bytes of buf from its first: a step of
// 1 takes every byte, a step of the page size one byte per page.  peek
// returns the sum of what it read, so that the reads are made.
void touch(char *buf, uint64_t bytes, uint64_t step);
uint64_t peek(const char *buf, uint64_t bytes, uint64_t step);

// The size of a transparent huge page in bytes, where this process may have
// them; 0, with the reason in why, where it may not: a kernel without them,
// a system setting of never, or a parent that turned them off with prctl,
// which its descendants inherit.
uint64_t huge_page_bytes(char *why, int why_size);

// The system's setting of transparent huge pages, as the kernel shows it
// ("always [madvise] never", without its line end), and the word of it in
// brackets, the one in force: empty when none is.  False when it cannot be
// read.
struct HugePagesSetting {
    char line[128];
    char chosen[16];
};
bool read_huge_pages_setting(struct HugePagesSetting *setting);

#ifdef __cplusplus
}

// C++ names the forms with a block size as clean and dirty too.
inline uint64_t clean(uint64_t b, uint64_t block) {
    return clean_blocks(b, block);
}
inline uint64_t dirty(uint64_t b, uint64_t block) {
    return dirty_blocks(b, block);
}
#endif

#endif
