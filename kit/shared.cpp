// shared: writes memory that it maps MAP_SHARED | MAP_ANONYMOUS, splits, and
// lets the child write part of it, so that memory shared between processes
// can be held against copy-on-write.  It pauses three times, as forked does:
// the parent alone once one byte every step bytes of the memory is written,
// then the child and the parent together right after the split, and again
// once the child has written one byte every step bytes of the first half.
// Should the other process be gone at a pause, it says so and ends with 1.
#include "helpers.h"
#include "paired.h"
#include "probe.h"

#include <sys/mman.h>
#include <unistd.h>

int main(int argc, char **argv) {
    std::uint64_t kib = 0;
    std::uint64_t step = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    if (!operands(argc, argv, "[step]", &kib, &step, 1, block_max) ||
        !within_memory(argv[0], {whole, kib, 0, step}))
        return 1;
    std::uint64_t bytes = kib * 1024;
    char *memory = nullptr;
    if (bytes != 0) {
        // Shared memory of the kernel's own (shmem), as a file in a tmpfs
        // would be: the child maps these very pages, not copies.  It has no
        // file: -1 is the descriptor that says so.
        const int shared = MAP_SHARED | MAP_ANONYMOUS;
        // cppcheck-suppress invalidFunctionArg
        void *mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, shared, -1, 0);
        memory = mapped == MAP_FAILED ? nullptr : static_cast<char *>(mapped);
    }
    if (memory == nullptr && bytes != 0) {
        tell_missing(argv[0], 1, 1);
        bytes = 0;
    }
    touch(memory, bytes, step);
    read_unbuffered();
    interlude();
    return fork_writing_half(argv[0], memory, bytes, step);
}
