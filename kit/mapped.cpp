// mapped: maps a file of its own three ways, so that the page cache and
// copy-on-write of a file can be watched.  It pauses three times: once a
// private mapping has been read one byte per page, once it has been written
// one byte per page, and once a shared mapping of the file has been written
// the same way.  The file has no name; it stays open until the probe ends,
// and /proc/PID/fd shows it.
#include "file.h"
#include "helpers.h"
#include "probe.h"

#include <cstdio>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// False when the file cannot be mapped; an empty one maps to nothing.
bool map(int fd, std::uint64_t bytes, int sharing, char **memory) {
    *memory = nullptr;
    if (bytes == 0)
        return true;
    void *mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, sharing, fd, 0);
    if (mapped == MAP_FAILED)
        return false;
    *memory = static_cast<char *>(mapped);
    return true;
}

// A mapping that cannot be had is a block not obtained: the probe goes on
// without it.
char *mapping(const char *program, int fd, std::uint64_t *bytes, int sharing) {
    char *memory = nullptr;
    if (!map(fd, *bytes, sharing, &memory)) {
        tell_missing(program, 1, 1);
        *bytes = 0;
    }
    return memory;
}

} // namespace

int main(int argc, char **argv) {
    std::uint64_t kib = 0;
    if (!operands(argc, argv, "", &kib, nullptr, 0, 0) ||
        !within_memory(argv[0], {file_pages, kib}))
        return 1;
    const std::uint64_t bytes = kib * 1024;
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const int fd = nameless_file();
    // Mapped before it is filled, so that memory refused costs no disk.
    std::uint64_t mapped = bytes;
    char *copied = fd == -1 ? nullptr : mapping(argv[0], fd, &mapped, MAP_PRIVATE);
    if (fd == -1 || !fill(fd, mapped)) {
        tell_no_file(argv[0], kib);
        return 1;
    }
    peek(copied, mapped, page);
    interlude();
    touch(copied, mapped, page);
    interlude();
    // One mapping at a time, so that each pause shows one kind.
    if (copied != nullptr)
        munmap(copied, mapped);
    // Without the first mapping the file was left empty, and the second is
    // missing as well.
    char *shared = nullptr;
    if (mapped != bytes)
        tell_missing(argv[0], 1, 1);
    else
        shared = mapping(argv[0], fd, &mapped, MAP_SHARED);
    touch(shared, mapped, page);
    return interlude();
}
