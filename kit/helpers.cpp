#undef NDEBUG // randomize() checks its buffer in every build
#include "helpers.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

void randomize(char *buf, std::uint64_t n) {
    assert(buf);
    memset(buf, rand() & 0xff, n);
}

namespace {

constexpr std::uint64_t block_size = 1024;

// Rounded up: counting down by whole blocks must reach zero.
std::uint64_t blocks_for(std::uint64_t b) {
    return b / block_size + (b % block_size != 0);
}

// No one reads the blocks again, so the optimiser may drop an allocation
// together with its writes.  The experiments are about exactly those pages.
void keep(void *block) {
    asm volatile("" : : "r"(block) : "memory");
}

} // namespace

void clean(std::uint64_t b) {
    for (std::uint64_t left = blocks_for(b); left != 0; left--)
        keep(calloc(block_size, 1));
}

void dirty(std::uint64_t b) {
    for (std::uint64_t left = blocks_for(b); left != 0; left--) {
        char *block = static_cast<char *>(calloc(block_size, 1));
        if (block == nullptr)
            continue; // as in clean: no block, no draw
        randomize(block, block_size);
        keep(block);
    }
}

int interlude() {
    const pid_t pid = getpid();
    printf("pid %i\n", pid);
    printf("------------------------------------------\n"
           "go check /proc/%i/smaps; I'll wait...\n"
           "press <Enter> when you're done\n",
           pid);
    // A pipe or a file would otherwise see nothing until we end.
    fflush(stdout);
    fgetc(stdin);
    return 0;
}
