#undef NDEBUG // randomize() checks its buffer in every build
#include "helpers.h"
#include "protocol.h"
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
void randomize(char *buf, std::uint64_t n) {
    assert(buf); // line 11: the message names it and a test pins it
    memset(buf, rand() & 0xff, n);
}

// Rounded up: counting down by whole blocks must reach zero.
std::uint64_t blocks_for(std::uint64_t b, std::uint64_t block) {
    return block == 0 ? 0 : b / block + (b % block != 0);
}

namespace {

// No one reads the blocks again, so the optimiser may drop an allocation
// together with its writes.  The experiments are about exactly those pages.
void keep(void *block) {
    asm volatile("" : : "r"(block) : "memory");
}

// The one loop behind clean and dirty, at every block size; returns the
// number of blocks that could not be obtained.
std::uint64_t grow(std::uint64_t b, std::uint64_t block, bool written) {
    std::uint64_t missing = 0;
    for (std::uint64_t left = blocks_for(b, block); left != 0; left--) {
        char *obtained = static_cast<char *>(calloc(block, 1));
        // A failed allocation leaves nothing to write, so it takes no draw.
        if (obtained == nullptr)
            missing++;
        else if (written)
            randomize(obtained, block);
        keep(obtained);
    }
    return missing;
}

} // namespace

std::uint64_t clean_blocks(std::uint64_t b, std::uint64_t block) {
    return grow(b, block, false);
}

std::uint64_t dirty_blocks(std::uint64_t b, std::uint64_t block) {
    return grow(b, block, true);
}

void clean(std::uint64_t b) {
    clean_blocks(b, default_block);
}

void dirty(std::uint64_t b) {
    dirty_blocks(b, default_block);
}

void announce() {
    const pid_t pid = getpid();
    printf(banner_first_line, pid);
    printf(banner_rest, pid);
    // A pipe or a file would otherwise see nothing until we end.
    fflush(stdout);
}

int interlude() {
    announce();
    fgetc(stdin);
    return 0;
}

void announce_named(const char *name) {
    printf(pause_name_line, static_cast<int>(strcspn(name, "\n")), name);
    announce();
}

int interlude_named(const char *name) {
    announce_named(name);
    fgetc(stdin);
    return 0;
}

char *fresh(std::uint64_t bytes) {
    // An anonymous mapping has no file: -1 is the descriptor that says so.
    // cppcheck-suppress invalidFunctionArg
    void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : static_cast<char *>(memory);
}

void touch(char *buf, std::uint64_t bytes, std::uint64_t step) {
    for (std::uint64_t at = 0; at < bytes; at += step)
        buf[at] = 1;
    keep(buf);
}

std::uint64_t peek(const char *buf, std::uint64_t bytes, std::uint64_t step) {
    std::uint64_t sum = 0;
    for (std::uint64_t at = 0; at < bytes; at += step)
        sum += static_cast<const volatile unsigned char *>(static_cast<const void *>(buf))[at];
    return sum;
}
