// released: writes fresh memory, then gives it back to the kernel two ways,
// so that freeing at once and freeing lazily can be told apart.  It pauses
// five times: once one byte every step bytes of the memory has been written;
// once its first half has been given back with madvise(MADV_DONTNEED); once
// its second half has been given back with madvise(MADV_FREE); and after
// writing one byte every step bytes again, first of the second half, then of
// the first.
#include "helpers.h"
#include "probe.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// False, after a message, when the kernel refuses the advice.
bool advise(const char *program, char *memory, std::uint64_t bytes, int advice, const char *name) {
    if (bytes == 0 || madvise(memory, bytes, advice) == 0)
        return true;
    fprintf(stderr, "%s: madvise(%s): %s\n", program, name, strerror(errno));
    return false;
}

} // namespace

int main(int argc, char **argv) {
    char *memory = nullptr;
    std::uint64_t bytes = 0, step = 0;
    if (!fresh_memory(argc, argv, whole, &memory, &bytes, &step))
        return 1;
    // The advice takes whole pages: the second half starts on one.
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t half = bytes / 2 / page * page;
    touch(memory, bytes, step);
    interlude();
    if (!advise(argv[0], memory, half, MADV_DONTNEED, "MADV_DONTNEED"))
        return 1;
    interlude();
    if (!advise(argv[0], memory + half, bytes - half, MADV_FREE, "MADV_FREE"))
        return 1;
    interlude();
    touch(memory + half, bytes - half, step);
    interlude();
    touch(memory, half, step);
    return interlude();
}
