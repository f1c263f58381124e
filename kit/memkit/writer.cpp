#include "writer.h"

#include "signals.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Standard output again, as a file description of our own that never
// blocks: a pipe, a FIFO or a terminal.  Set on standard output itself, the
// flag would reach everyone who shares it.
int descriptor_of_output() {
    struct stat output {};
    // A descriptor open only for reading is kept as it is, since opening it anew for writing could
    // succeed where writing to it must fail.
    if (fstat(1, &output) != 0 || (fcntl(1, F_GETFL) & O_ACCMODE) == O_RDONLY ||
        !(S_ISFIFO(output.st_mode) || S_ISCHR(output.st_mode)))
        return 1;
    const int own = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // The path may lead elsewhere than descriptor 1, so device and inode must agree before the new
    // descriptor is used.
    struct stat opened {};
    if (own >= 0 && fstat(own, &opened) == 0 && opened.st_dev == output.st_dev &&
        opened.st_ino == output.st_ino && opened.st_rdev == output.st_rdev)
        return own;
    if (own >= 0)
        close(own);
    return 1;
}

// Nothing is written once the output has failed.
void fail(Output *output, int error) {
    if (output->failed)
        return;
    output->failed = true;
    output->error = error;
}

// Room for bytes more after the text; false, and the output failed, if
// there is no memory for it.
bool make_room(Output *output, size_t bytes) {
    if (output->failed)
        return false;
    if (output->size - output->length >= bytes)
        return true;
    // Doubles until the rest fits: with size 16384, length 16000 and 1000 bytes wanted, 384 are
    // free, so size becomes 32768.
    size_t size = output->size == 0 ? 16384 : output->size;
    while (size - output->length < bytes) {
        if (size > SIZE_MAX / 2) {
            fail(output, ENOMEM);
            return false;
        }
        size *= 2;
    }
    // Kept apart from text, because a failed realloc leaves the old block allocated.
    char *grown = static_cast<char *>(realloc(output->text, size));
    if (grown == nullptr) {
        fail(output, ENOMEM);
        return false;
    }
    output->text = grown;
    output->size = size;
    return true;
}

} // namespace

void open_output(Output *output, Form form) {
    output->form = form;
    output->fd = descriptor_of_output();
}

namespace {

// Of length bytes to write, those that a regular file takes under the
// limit on its size (ulimit -f), up to the last line end among them: past
// it, write() takes what fits, ending the output mid-line, and then fails.
size_t within_file_limit(const Output &output, size_t length) {
    rlimit limit{};
    struct stat file {};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        fstat(output.fd, &file) != 0 || !S_ISREG(file.st_mode))
        return length;
    const off_t at =
        (fcntl(output.fd, F_GETFL) & O_APPEND) != 0 ? file.st_size : lseek(output.fd, 0, SEEK_CUR);
    if (at < 0 || static_cast<rlim_t>(at) + length <= limit.rlim_cur)
        return length;
    size_t room = static_cast<rlim_t>(at) < limit.rlim_cur
                      ? static_cast<size_t>(limit.rlim_cur - static_cast<rlim_t>(at))
                      : 0;
    while (room > 0 && output.text[output.written + room - 1] != '\n')
        room--;
    return room;
}

// One part of what waits, no more than a pipe takes at once, should the
// descriptor block.
void write_one(Output *output) {
    size_t left_bytes = output->length - output->written;
    left_bytes = within_file_limit(*output, left_bytes < PIPE_BUF ? left_bytes : PIPE_BUF);
    if (left_bytes == 0) {
        fail(output, EFBIG);
        return;
    }
    const ssize_t wrote = write(output->fd, output->text + output->written, left_bytes);
    if (wrote > 0)
        output->written += static_cast<size_t>(wrote);
    else if (wrote == 0 || (errno != EAGAIN && errno != EINTR))
        fail(output, wrote == 0 ? EIO : errno);
}

} // namespace

int deliver_within(Output *output, int signals, long long deadline) {
    while (!output->failed && output->written < output->length) {
        if (output->fd < 0) {
            fail(output, EBADF);
            break;
        }
        const long long left = deadline < 0 ? -1 : deadline - monotonic_ms();
        if (deadline >= 0 && left <= 0)
            return 1;
        pollfd ready[] = {{signals, POLLIN, 0}, {output->fd, POLLOUT, 0}};
        poll(ready, 2, left < 0 ? -1 : static_cast<int>(left < INT_MAX ? left : INT_MAX));
        const int signal = taken_signal(signals);
        if (signal != 0)
            return signal;
        if (ready[1].revents != 0)
            write_one(output);
    }
    if (output->failed) {
        errno = output->error;
        return -1;
    }
    output->length = output->written = 0;
    return 0;
}

int deliver(Output *output, int signals) {
    return deliver_within(output, signals, -1);
}

bool write_part(Output *output) {
    // With nothing waiting, a write of 0 bytes would be taken for a failure.
    if (output->failed || output->written == output->length)
        return !output->failed;
    if (output->fd < 0) {
        fail(output, EBADF);
        return false;
    }
    write_one(output);
    if (output->failed) {
        errno = output->error;
        return false;
    }
    if (output->written == output->length)
        output->length = output->written = 0;
    return true;
}

long long monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// printf's interface, so that the compiler checks each format against its
// values.
// NOLINTNEXTLINE(cert-dcl50-cpp)
void add(Output *output, const char *format, ...) {
    va_list arguments, again;
    va_start(arguments, format);
    // The first vsnprintf uses up arguments; the second attempt needs its own copy.
    va_copy(again, arguments);
    const size_t room = output->size - output->length;
    char *at = output->text == nullptr ? nullptr : output->text + output->length;
    const int length = vsnprintf(at, room, format, arguments);
    // The terminating null needs a byte too: 10 characters in a room of 10 would be cut to 9. It
    // isn't counted in length, so the next text overwrites it.
    if (length >= 0 && static_cast<size_t>(length) >= room &&
        make_room(output, static_cast<size_t>(length) + 1))
        vsnprintf(output->text + output->length, output->size - output->length, format, again);
    va_end(again);
    va_end(arguments);
    if (length < 0)
        fail(output, errno);
    else if (!output->failed)
        output->length += static_cast<size_t>(length);
}

size_t add_bytes(Output *output, const char *bytes, size_t length) {
    constexpr size_t part = 65536;
    const size_t taken = length < part ? length : part;
    // Even on failure the part counts as taken, so a caller's loop still ends; 150000 bytes go as
    // 65536, 65536 and 18928.
    if (!make_room(output, taken))
        return taken;
    memcpy(output->text + output->length, bytes, taken);
    output->length += taken;
    return taken;
}
