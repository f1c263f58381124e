// The keeper's watch.  Built with no stack protector, sanitizer or
// fortified call: once it has left, no page of the C library's is mapped,
// its thread storage included, so nothing here may call out of this file.
#include "watch.h"

#include "clock.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#if !defined(__x86_64__)
#include <unistd.h>
#endif

namespace {

// How often the keeper continues a runner that is still there after its
// deadline: a stop that discards one continue is undone by the next.
constexpr long nudge_ns = 2000000;
// The group that a pidfd's process leads, to pidfd_send_signal (Linux 6.9).
constexpr unsigned pidfd_process_group = 1U << 2;

// A system call; the error as a negative errno.
#if defined(__x86_64__)
long call(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    long result = 0;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                     : "rcx", "r11", "memory");
    return result;
}
// The top of the address space that the kernel maps by itself (4-level
// page tables; above it, with 5 levels, only on request).
constexpr uintptr_t mapped_top = 0x7ffffffff000;
#else
long call(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
    const long result = syscall(number, a, b, c, d, e);
    return result == -1 ? -errno : result;
}
constexpr uintptr_t mapped_top = 0;
#endif

// A pointer as a system call takes it.
template <typename T> long argument(T *pointer) {
    return static_cast<long>(reinterpret_cast<uintptr_t>(pointer));
}

timespec monotonic_now() {
    timespec now = {};
    (void)call(SYS_clock_gettime, CLOCK_MONOTONIC, argument(&now));
    return now;
}

// A sealed mapping, as a kernel may seal the vDSO, fails munmap() for all of
// a span that holds it: the span is halved until all else is gone.
void unmap(uintptr_t from, uintptr_t to) {
    constexpr uintptr_t page = 4096;
    if (to <= from)
        return;
    const long unmapped = call(SYS_munmap, static_cast<long>(from), static_cast<long>(to - from));
    if (unmapped != -EPERM || to - from <= page)
        return;
    const uintptr_t middle = from + (to - from) / 2 / page * page;
    unmap(from, middle);
    unmap(middle, to);
}

// Everything but the two spans: the C library, the runner's stack and
// heap, the vDSO.  Each page the runner writes from then on is its own
// again, not a copy, and the page tables of what is gone go with it.
void let_go_all_but(Span low, Span high) {
    if (high.start < low.start) {
        const Span lower = high;
        high = low;
        low = lower;
    }
    unmap(0, low.start);
    unmap(low.end, high.start);
    unmap(high.end, mapped_top);
}

// Reads what the runner has said; returns -1 once it can say no more.
int take_words(int words_fd, timespec *deadline, bool *armed, bool *leaving) {
    while (words_fd != -1) {
        Word said;
        const long got = call(SYS_read, words_fd, argument(&said), sizeof said);
        if (got == -EAGAIN || got == -EINTR)
            return words_fd;
        if (got != static_cast<long>(sizeof said)) {
            (void)call(SYS_close, words_fd);
            return -1;
        }
        if (said.kind == Word::deadline) {
            *deadline = said.at;
            *armed = true;
        } else {
            *leaving = true;
        }
    }
    return words_fd;
}

bool runner_ended(int runner_fd) {
    pollfd runner = {runner_fd, POLLIN, 0};
    const timespec none = {};
    return call(SYS_ppoll, argument(&runner), 1, argument(&none), 0, 0) > 0;
}

long send(int runner_fd, int signal, unsigned flags = 0) {
    return call(SYS_pidfd_send_signal, runner_fd, signal, 0, flags);
}

// What is still in the group the runner led, by its pidfd: never another
// group that has taken its number since.  A kernel before 6.9 signals no
// group by pidfd; there the group goes by number, while the runner, still
// a zombie, holds the number.
void kill_group(int runner_fd, pid_t group) {
    const long killed = send(runner_fd, SIGKILL, pidfd_process_group);
    if (killed == 0 || killed != -EINVAL)
        return;
    if (send(runner_fd, 0) == 0)
        (void)call(SYS_kill, -group, SIGKILL);
}

} // namespace

// Ended on its own, the runner said so first, and the group is left as its
// rules say; otherwise it was killed from outside, and the group goes with
// it.
void watch_runner(const Watch &watch) {
    // Read before it lets go: the caller's frame need not be on the keeper's
    // stack, as AddressSanitizer keeps it among its own pages.
    const pid_t runner = watch.runner;
    const int runner_fd = watch.runner_fd;
    int words_fd = watch.words_fd;
    if (watch.stand_alone)
        let_go_all_but(watch.program, watch.stack);
    timespec deadline = {};
    bool armed = false;
    bool leaving = false;
    for (;;) {
        const timespec now = monotonic_now();
        const bool due = armed && !earlier(now, deadline);
        if (due || leaving)
            (void)send(runner_fd, SIGCONT);
        const timespec nudge = {0, nudge_ns};
        const timespec left = due || leaving ? nudge : until(deadline, now);
        pollfd fds[2] = {{runner_fd, POLLIN, 0}, {words_fd, POLLIN, 0}};
        // The kernel writes what is left of the wait back.
        timespec wait = left;
        const long waited =
            call(SYS_ppoll, argument(fds), 2, armed || leaving ? argument(&wait) : 0, 0, 0);
        // Should the wait ever fail: a look every few ms.
        if (waited < 0)
            (void)call(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, argument(&nudge), 0);
        // The runner's last word is there to read once it has ended.
        words_fd = take_words(words_fd, &deadline, &armed, &leaving);
        if (runner_ended(runner_fd)) {
            if (!leaving)
                kill_group(runner_fd, runner);
            break;
        }
    }
    for (;;)
        (void)call(SYS_exit, 0);
}
