// freed: obtains blocks and writes them, frees one in every step of them,
// and pauses three times: after the frees, after malloc_trim(0), and after
// obtaining as many unwritten blocks again, to show where those go now.  It
// does not pause before the frees: stdio's buffers, taken at the first
// pause, would then sit above the blocks and keep the heap from shrinking.
#include "helpers.h"
#include "probe.h"

#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <sys/mman.h>

namespace {

// The blocks obtained, in order; the list lives outside the heap, so that
// it neither takes a place there nor moves the allocator's threshold.
std::uint64_t obtain(char **blocks, std::uint64_t count, std::uint64_t block) {
    std::uint64_t missing = 0;
    for (std::uint64_t at = 0; at < count; at++) {
        blocks[at] = static_cast<char *>(calloc(block, 1));
        if (blocks[at] == nullptr)
            missing++;
        else
            randomize(blocks[at], block);
    }
    return missing;
}

void free_every(char **blocks, std::uint64_t count, std::uint64_t step) {
    for (std::uint64_t at = 0; at < count; at += step)
        free(blocks[at]);
}

} // namespace

int main(int argc, char **argv) {
    std::uint64_t kib = 0;
    std::uint64_t given[2] = {default_block, 1};
    if (!operands(argc, argv, "[block [step]]", &kib, given, 2, block_max) ||
        !within_memory(argv[0], {freed_again, kib, given[0], given[1]}))
        return 1;
    const std::uint64_t block = given[0], step = given[1];
    const std::uint64_t bytes = kib * 1024;
    const std::uint64_t count = blocks_for(bytes, block);
    char **blocks = count == 0 ? nullptr : reinterpret_cast<char **>(fresh(count * sizeof(char *)));
    if (count != 0 && blocks == nullptr) {
        fprintf(stderr, "%s: no room for the list of %llu blocks\n", argv[0],
                static_cast<unsigned long long>(count));
        return 1;
    }
    tell_missing(argv[0], obtain(blocks, count, block), count);
    free_every(blocks, count, step);
    if (blocks != nullptr)
        munmap(blocks, count * sizeof(char *));
    interlude();
    malloc_trim(0);
    interlude();
    tell_missing(argv[0], clean(bytes, block), count);
    return interlude();
}
