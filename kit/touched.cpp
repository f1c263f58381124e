// touched: obtains fresh memory and touches it in steps, so that what makes
// a page resident can be watched.  It pauses four times: once the memory is
// obtained, once one byte every step bytes of it has been read, once one byte
// every step bytes of its first half has been written, and once every byte
// of its second half has been written.
#include "helpers.h"
#include "probe.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv) {
    std::uint64_t kib = 0;
    std::uint64_t step = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    if (!operands(argc, argv, "[step]", &kib, &step, 1, block_max) || !within_memory(argv[0], kib))
        return 1;
    std::uint64_t bytes = kib * 1024;
    char *memory = bytes == 0 ? nullptr : fresh(bytes);
    if (memory == nullptr && bytes != 0) {
        tell_missing(argv[0], 1, 1);
        bytes = 0;
    }
    const std::uint64_t half = bytes / 2;
    interlude();
    peek(memory, bytes, step);
    interlude();
    touch(memory, half, step);
    interlude();
    touch(memory + half, bytes - half, 1);
    return interlude();
}
