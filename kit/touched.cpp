// touched: obtains fresh memory and touches it in steps, so that what makes
// a page resident can be watched.  It pauses four times: once the memory is
// obtained, once one byte every step bytes of it has been read, once one byte
// every step bytes of its first half has been written, and once every byte
// of its second half has been written.
#include "helpers.h"
#include "probe.h"

int main(int argc, char **argv) {
    char *memory = nullptr;
    std::uint64_t bytes = 0, step = 0;
    if (!fresh_memory(argc, argv, whole, &memory, &bytes, &step))
        return 1;
    const std::uint64_t half = bytes / 2;
    interlude();
    peek(memory, bytes, step);
    interlude();
    touch(memory, half, step);
    interlude();
    touch(memory + half, bytes - half, 1);
    return interlude();
}
