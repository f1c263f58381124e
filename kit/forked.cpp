// forked: writes memory, splits, and lets the child write part of it, so
// that copy-on-write can be watched from both sides.  It pauses three times:
// the parent alone once the memory is written, then the child and the parent
// together right after the split, and again once the child has written one
// byte every step bytes of the first half.  At a pause of both, each prints
// its banner, the child first, and each waits for a character of its own.
// Should the other process be gone at a pause, it says so and ends with 1.
#include "helpers.h"
#include "paired.h"
#include "probe.h"

#include <unistd.h>

int main(int argc, char **argv) {
    char *memory = nullptr;
    std::uint64_t bytes = 0, step = 0;
    if (!fresh_memory(argc, argv, with_copies, &memory, &bytes, &step))
        return 1;
    touch(memory, bytes, 1);
    read_unbuffered();
    interlude();
    return fork_writing_half(argv[0], memory, bytes, step);
}
