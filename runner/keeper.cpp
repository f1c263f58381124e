// The runner's keeper, from its start to its end.
#include "keeper.h"

#include "clock.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

namespace {

// How often the keeper continues a runner that is still there after its
// deadline: a stop that discards one continue is undone by the next.
constexpr long nudge_ns = 2000000;
// Room enough for the keeper's few calls; pages it never touches cost nothing.
constexpr size_t keeper_stack_size = size_t{64} * 1024;
// Its name: not "runbound", for those that kill by name.
constexpr const char keeper_name[] = "rb-keeper";
// The group that a pidfd's process leads, to pidfd_send_signal (Linux 6.9).
constexpr unsigned pidfd_process_group = 1U << 2;

// What the keeper is handed at its start, on its own stack.
struct Keeping {
    pid_t runner = -1;
    int runner_fd = -1;        // the runner's pidfd: readable once it has ended
    int words_fd = -1;         // read end of the runner's words
    char *arguments = nullptr; // the runner's argv, the keeper's copy of it
    size_t arguments_size = 0;
};

// What the runner tells its keeper: when the deadline comes, once it is
// armed; and, as it ends on its own, that the group is to be left alone.
struct Word {
    enum Kind { deadline, leave } kind = deadline;
    timespec at = {};
};

int keep(void *keeping);
void close_all_but(int *kept, size_t count);
void name_keeper(char *arguments, size_t size);
void watch_runner(const Keeping &keeping);
int take_words(int words_fd, timespec *deadline, bool *armed, bool *leaving);
void kill_group(int runner_fd, pid_t group);

} // namespace

// A stopped process takes no signal but SIGKILL and SIGCONT, and a SIGCONT
// continues it whatever its mask; but any stop discards a SIGCONT that is
// pending, so one sent once, or by a timer that a discarded signal never
// re-arms, can be lost to a stop timed just after it.  The keeper sends
// them again and again from the deadline on, and from the moment the
// runner says it ends until it has ended, out of the reach of the runner's
// stops: a group of its own, every signal blocked.  Made by clone() with no
// exit signal, it is a child that waitpid() without __WALL never sees, so
// kill_son's wait still means the command, and it stays one even where
// orphans come back to the runner (a PID namespace's first process, a
// subreaper).  The runner moves it out of the group itself, before it arms
// the deadline, and continues it, should a stop of the group have reached
// it first: the keeper need not have run at all, nor the runner wait for
// it, which under load takes its turn long after.  (A stop of the group
// between clone() and setpgid() that holds both, and a runner killed before
// it is continued, leave a stopped keeper; the kernel continues it once its
// group is orphaned.)  It closes what it inherited of the caller's, and
// names itself so that no one who kills runbound by name kills it.
const char *start_keeper(int argc, char **argv, Keeper *keeper) {
    int words[2] = {-1, -1};
    if (pipe2(words, O_CLOEXEC) == -1)
        return "pipe";
    Keeping keeping;
    keeping.runner = getpid();
    keeping.runner_fd = pidfd_open(keeping.runner, 0);
    if (keeping.runner_fd == -1)
        return "pidfd_open";
    keeping.words_fd = words[0];
    // The kernel lays the arguments out one after the other.
    keeping.arguments = argv[0];
    keeping.arguments_size =
        static_cast<size_t>(argv[argc - 1] + strlen(argv[argc - 1]) + 1 - argv[0]);
    // A stack of its own, a guard page below it and what it is handed on
    // top: the runner's own may be too small to spare it room.
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t size = keeper_stack_size + page;
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK;
    // An anonymous mapping takes -1 for its descriptor, as mmap(2) asks.
    // cppcheck-suppress invalidFunctionArg
    void *mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (mapping == MAP_FAILED)
        return "mmap";
    char *const base = static_cast<char *>(mapping);
    (void)mprotect(base, page, PROT_NONE);
    char *const top = base + size - (sizeof keeping + 15) / 16 * 16;
    memcpy(top, &keeping, sizeof keeping);
    const pid_t pid = clone(keep, top, 0, top);
    const int saved_errno = errno;
    if (pid != -1) {
        (void)setpgid(pid, pid);
        (void)kill(pid, SIGCONT);
    }
    // The keeper has a copy of its own.
    (void)munmap(mapping, size);
    (void)close(keeping.runner_fd);
    (void)close(words[0]);
    errno = saved_errno;
    if (pid == -1)
        return "clone";
    keeper->pid = pid;
    keeper->words_fd = words[1];
    return nullptr;
}

// The deadline, in a word on the pipe; none for a limit of 0.
void tell_deadline(const Keeper &keeper, const timespec &at) {
    if (keeper.pid == -1)
        return;
    Word word;
    word.at = at;
    [[maybe_unused]] const ssize_t said = write(keeper.words_fd, &word, sizeof word);
}

// Tells the keeper that the runner ends on its own, and that the group is
// to be left alone; none for a limit of 0.
void release_keeper(const Keeper &keeper) {
    if (keeper.pid == -1)
        return;
    const int saved_errno = errno;
    Word word;
    word.kind = Word::leave;
    [[maybe_unused]] const ssize_t said = write(keeper.words_fd, &word, sizeof word);
    errno = saved_errno;
}

namespace {

int keep(void *keeping_) {
    const Keeping keeping = *static_cast<const Keeping *>(keeping_);
    sigset_t all;
    sigfillset(&all);
    (void)sigprocmask(SIG_SETMASK, &all, nullptr);
    // Where the runner has put it already.  A group of its own, not a
    // session, which would be a scheduler autogroup of its own.
    (void)setpgid(0, 0);
    int kept[] = {keeping.runner_fd, keeping.words_fd};
    close_all_but(kept, sizeof kept / sizeof kept[0]);
    name_keeper(keeping.arguments, keeping.arguments_size);
    (void)fcntl(keeping.words_fd, F_SETFL, O_NONBLOCK);
    watch_runner(keeping);
    _exit(0);
}

// Every descriptor but those kept, the standard three among them.
void close_all_but(int *kept, size_t count) {
    std::sort(kept, kept + count);
    unsigned from = 0;
    for (size_t i = 0; i < count; i++) {
        const auto fd = static_cast<unsigned>(kept[i]);
        if (fd > from)
            (void)close_range(from, fd - 1, 0);
        from = fd + 1;
    }
    (void)close_range(from, ~0U, 0);
}

// A name of its own, in ps and to pgrep, pkill, killall and pidof, which go
// by the process's name or its first argument: its copy of the runner's
// arguments gives way to it.
void name_keeper(char *arguments, size_t size) {
    (void)prctl(PR_SET_NAME, keeper_name);
    memset(arguments, 0, size);
    memcpy(arguments, keeper_name, std::min(size - 1, sizeof keeper_name - 1));
}

// Until the runner has ended.  Ended on its own, it said so first, and the
// group is left as its rules say; otherwise it was killed from outside, and
// the group goes with it.
void watch_runner(const Keeping &keeping) {
    int words_fd = keeping.words_fd;
    timespec deadline = {};
    bool armed = false;
    bool leaving = false;
    for (;;) {
        timespec now = {};
        (void)clock_gettime(CLOCK_MONOTONIC, &now);
        const bool due = armed && !earlier(now, deadline);
        if (due || leaving)
            (void)pidfd_send_signal(keeping.runner_fd, SIGCONT, nullptr, 0);
        const timespec nudge = {0, nudge_ns};
        const timespec left = due || leaving ? nudge : until(deadline, now);
        pollfd fds[2] = {{keeping.runner_fd, POLLIN, 0}, {words_fd, POLLIN, 0}};
        // Should the wait ever fail: a look every few ms.
        if (ppoll(fds, 2, armed || leaving ? &left : nullptr, nullptr) == -1)
            (void)clock_nanosleep(CLOCK_MONOTONIC, 0, &nudge, nullptr);
        // The runner's last word is there to read once it has ended.
        words_fd = take_words(words_fd, &deadline, &armed, &leaving);
        pollfd runner = {keeping.runner_fd, POLLIN, 0};
        if (poll(&runner, 1, 0) > 0) {
            if (!leaving)
                kill_group(keeping.runner_fd, keeping.runner);
            return;
        }
    }
}

// Reads what the runner has said; returns -1 once it can say no more.
int take_words(int words_fd, timespec *deadline, bool *armed, bool *leaving) {
    while (words_fd != -1) {
        Word word;
        const ssize_t got = read(words_fd, &word, sizeof word);
        if (got == -1 && (errno == EAGAIN || errno == EINTR))
            return words_fd;
        if (got != static_cast<ssize_t>(sizeof word)) {
            (void)close(words_fd);
            return -1;
        }
        if (word.kind == Word::deadline) {
            *deadline = word.at;
            *armed = true;
        } else {
            *leaving = true;
        }
    }
    return words_fd;
}

// What is still in the group the runner led, by its pidfd: never another
// group that has taken its number since.  A kernel before 6.9 signals no
// group by pidfd; there the group goes by number, while the runner, still
// a zombie, holds the number.
void kill_group(int runner_fd, pid_t group) {
    if (pidfd_send_signal(runner_fd, SIGKILL, nullptr, pidfd_process_group) == 0 || errno != EINVAL)
        return;
    if (pidfd_send_signal(runner_fd, 0, nullptr, 0) == 0)
        (void)kill(-group, SIGKILL);
}

} // namespace
