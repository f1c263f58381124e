#include "file.h"

#include "probe.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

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
    const int length = snprintf(folder, sizeof folder, "%s/probe.XXXXXX", under);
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

// On disk, so that its pages in the cache are clean: one that waits for
// writeback counts as dirty.  4 KiB at a write, so that the page cache holds
// the file in pages of 4 KiB and not in the larger folios of larger writes,
// which a fault maps whole: each fault count would be another.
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

void tell_no_file(const char *program, std::uint64_t kib) {
    fprintf(stderr, "%s: cannot make a file of %llu KiB: %s\n", program,
            static_cast<unsigned long long>(kib), strerror(errno));
}
