// cached: reads a file of its own through a mapping, once after its pages
// were dropped from the page cache and once they are there, so that major
// faults can be told from minor ones.  It pauses three times: once a fresh
// mapping of the file has been read one byte per page after the pages were
// dropped; once a mapping made again has been read so, the pages cached; and
// once the pages were dropped again and a mapping advised MADV_RANDOM, which
// reads no more than the page faulted, has been read so.  A file in memory
// (tmpfs) cannot be dropped.  The file has no name; /proc/PID/fd shows it.
#include "file.h"
#include "helpers.h"
#include "probe.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// A mapping of the whole file to read, advised as given (0: none), in place
// of the one before, if any, which would keep its pages in the cache; null
// for an empty file, or one that cannot be mapped, which is counted missing.
char *remap(const char *program, int fd, std::uint64_t bytes, char *before, int advice) {
    if (before != nullptr)
        munmap(before, bytes);
    if (bytes == 0)
        return nullptr;
    void *mapped = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        tell_missing(program, 1, 1);
        return nullptr;
    }
    if (advice != 0)
        madvise(mapped, bytes, advice);
    return static_cast<char *>(mapped);
}

// Asks the kernel to drop the file's clean pages from the page cache, which
// it does for those no mapping holds.
void drop(int fd) {
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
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
    if (fd == -1 || !fill(fd, bytes)) {
        tell_no_file(argv[0], kib);
        return 1;
    }
    drop(fd);
    char *memory = remap(argv[0], fd, bytes, nullptr, 0);
    peek(memory, memory == nullptr ? 0 : bytes, page);
    interlude();
    memory = remap(argv[0], fd, bytes, memory, 0);
    peek(memory, memory == nullptr ? 0 : bytes, page);
    interlude();
    if (memory != nullptr)
        munmap(memory, bytes);
    drop(fd);
    memory = remap(argv[0], fd, bytes, nullptr, MADV_RANDOM);
    peek(memory, memory == nullptr ? 0 : bytes, page);
    return interlude();
}
