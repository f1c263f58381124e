// mapped: maps a file of its own three ways, so that the page cache and
// copy-on-write of a file can be watched.  It pauses three times: once a
// private mapping has been read one byte per page, once it has been written
// one byte per page, and once a shared mapping of the file has been written
// the same way.  The file has no name; it stays open until the probe ends,
// and /proc/PID/fd shows it.
#include "helpers.h"
#include "probe.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// A new file under $TMPDIR (/var/tmp, which is on disk, when unset) that has
// no name: a probe interrupted or killed at any moment leaves nothing behind.
// Where the file system cannot make one, the file is made in a folder of its
// own and both names are removed at once, with signals held back meanwhile.
int nameless_file() {
    const char *under = temporary_folder();
    const int fd = open(under, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd != -1 || (errno != EOPNOTSUPP && errno != EISDIR))
        return fd;
    char folder[PATH_MAX];
    const int length = snprintf(folder, sizeof folder, "%s/mapped.XXXXXX", under);
    if (length < 0 || static_cast<size_t>(length) >= sizeof folder) {
        errno = ENAMETOOLONG;
        return -1;
    }
    sigset_t endings, before;
    sigemptyset(&endings);
    sigaddset(&endings, SIGHUP);
    sigaddset(&endings, SIGINT);
    sigaddset(&endings, SIGQUIT);
    sigaddset(&endings, SIGTERM);
    sigprocmask(SIG_BLOCK, &endings, &before);
    int named = -1;
    if (mkdtemp(folder) != nullptr) {
        char path[PATH_MAX + sizeof "/file"];
        snprintf(path, sizeof path, "%s/file", folder);
        named = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        unlink(path);
        rmdir(folder);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return named;
}

// Fills the file with zero bytes and has them on disk, so that its pages in
// the cache are clean: one that waits for writeback counts as dirty.  4 KiB
// at a write, so that the page cache holds the file in pages of 4 KiB and
// not in the larger folios of larger writes, which a fault maps whole: each
// fault count would be another.
bool fill(int fd, std::uint64_t bytes) {
    char zeros[4096];
    memset(zeros, 0, sizeof zeros);
    for (std::uint64_t left = bytes; left != 0;) {
        const std::uint64_t chunk = left < sizeof zeros ? left : sizeof zeros;
        const ssize_t written = write(fd, zeros, chunk);
        if (written <= 0)
            return false;
        left -= static_cast<std::uint64_t>(written);
    }
    return fdatasync(fd) == 0;
}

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
        fprintf(stderr, "%s: cannot make a file of %llu KiB: %s\n", argv[0],
                static_cast<unsigned long long>(kib), strerror(errno));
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
