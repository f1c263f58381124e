// runbound: run /usr/bin/NAME with one argument under a deadline in whole
// seconds, and kill its process group if it still runs when time is up.
// The main story: the operands, the start, the wait for the command and the
// signals passed on, and the ending.  The keeper, which holds the deadline
// through stops, is in keeper.cpp; the stops of a job, in jobs.cpp.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "clock.h"
#include "jobs.h"
#include "keeper.h"

namespace {

// Both buffers hold 256 bytes; the path starts with the 9 bytes of "/usr/bin/".
constexpr const char usr_bin[] = "/usr/bin/";
constexpr size_t buffer_size = 256;
constexpr size_t name_max = buffer_size - (sizeof usr_bin - 1) - 1;
constexpr size_t argument_max = buffer_size - 1;

// Signals that would end the runner and leave the command behind, and the
// stop that would hold it, deadline and all: the runner takes them itself
// and passes them on.
constexpr int passed_on[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP};
// Dispositions the runner changes for itself alone: the stops for a
// background group reading or setting up the terminal, ignored so that its
// deadline always comes; SIGCHLD at its default, since an ignored one would
// reap the command behind its back; and SIGALRM ignored until the deadline's
// handler goes in, which discards one that is pending.
constexpr int taken_over[] = {SIGTTIN, SIGTTOU, SIGCHLD, SIGALRM};
constexpr size_t taken_over_count = sizeof taken_over / sizeof taken_over[0];

// What the start pipe has said of the command's exec.
enum class Start { awaited, ran, failed };

// All the supervising loop knows, of its command and of what it was sent.
struct Watch {
    pid_t command = -1;
    int signal_fd = -1;
    int start_fd = -1;   // open while the start is awaited
    int release_fd = -1; // open while the command waits to be released
    pid_t keeper = -1;   // while a deadline is armed
    const char *path = nullptr;
    unsigned seconds = 0;   // the alarm's count
    timespec deadline = {}; // when the alarm comes, on CLOCK_MONOTONIC
    Start start = Start::awaited;
    int start_error = 0;   // the errno of a failed exec
    bool stopped = false;  // the command, as its last wait status said
    bool ended = false;    // the command, collected
    int status = 0;        // its wait status, once ended
    int ending_signal = 0; // the first passed-on signal that asks the runner to end
};

// How the runner ends, once it knows.
struct Ending {
    enum Kind { not_yet, exit_code, signal } kind = not_yet;
    int number = 0; // the exit code or the signal
};

bool join_operands(char *argument, int argc, char **argv);
void set_own_dispositions(struct sigaction *inherited);
void show_path(const char *path);
unsigned alarm_count(const char *text);
int cannot_run(const char *path, const char *call);
int block_into_descriptor(sigset_t *caller_mask);
bool deadline_due(const Watch &watch);
void restore_inherited(const struct sigaction *inherited, const sigset_t *caller_mask);
void await_release(int release_fd);
void tie_to_runner(pid_t runner);
[[noreturn]] void start_command(const char *path, const char *name, const char *argument,
                                int start_fd);
int start_failure_status(int error);
Ending supervise(Watch *watch);
void release(Watch *watch);
Ending decide(const Watch &watch);
Ending at_deadline(Watch *watch);
Ending unwatched(const Watch &watch, const sigset_t &open_alarm);
Ending exit_with(int code);
Ending by_signal(int signum);
Ending as_waited(int status);
timespec arm_deadline(unsigned seconds, const Keeper &keeper);
void set_signal_handler(int signum, void (*handler)(int));
sigset_t alarm_open();
void read_start_report(Watch *watch);
bool handle_signal(Watch *watch);
bool group_has_it(const signalfd_siginfo &info);
void pass_on(int signum, bool group_has_it, const Watch &watch);
void follow(Watch *watch);
int finish(Ending ending);
void kill_son(int signum);

} // namespace

int main(int argc, char **argv) {
    if (argc <= 2) {
        printf("Usage : %s <nbsec> <com> [arg]", argv[0]);
        return 1;
    }
    if (strlen(argv[2]) > name_max) {
        fprintf(stderr, "runbound: command name too long (%zu bytes at most)\n", name_max);
        return 1;
    }
    char argument[buffer_size] = {};
    if (!join_operands(argument, argc, argv)) {
        fprintf(stderr, "runbound: arguments too long (%zu bytes at most in all)\n", argument_max);
        return 1;
    }
    // Before the first write: with "stty tostop" even the path line would
    // stop a runner in the background, and its deadline with it.
    struct sigaction inherited[taken_over_count];
    set_own_dispositions(inherited);

    char path[buffer_size] = {};
    snprintf(path, sizeof path, "%s%s", usr_bin, argv[2]);
    show_path(path);

    const unsigned seconds = alarm_count(argv[1]);
    // Lead a group of our own, so the deadline kill spares whoever started us.
    // A session's leader leads its group already, and may not move.
    (void)setpgid(0, 0);
    // From before the split, so that a signal sent once the command runs
    // waits for the runner to take it; and before the keeper, which is born
    // with them blocked.
    sigset_t caller_mask;
    const int signal_fd = block_into_descriptor(&caller_mask);
    if (signal_fd == -1)
        return cannot_run(path, "signalfd");
    // Out of every stop's reach before the deadline is armed, so that no
    // stop can hold the deadline off.
    Keeper keeper;
    if (seconds != 0) {
        const char *call = start_keeper(argc, argv, &keeper);
        if (call != nullptr)
            return cannot_run(path, call);
    }
    int start_pipe[2];
    int release_pipe[2];
    if (pipe2(start_pipe, O_CLOEXEC) == -1 || pipe2(release_pipe, O_CLOEXEC) == -1) {
        release_keeper(keeper);
        return cannot_run(path, "pipe");
    }
    // Before the split, so that no command ever runs without its deadline,
    // even one whose runner is stopped before it reaches its loop.
    const timespec deadline = arm_deadline(seconds, keeper);
    const pid_t runner = getpid();
    const pid_t command = fork();
    if (command == -1) {
        release_keeper(keeper);
        return cannot_run(path, "fork");
    }
    if (command == 0) {
        (void)close(start_pipe[0]);
        (void)close(release_pipe[1]);
        await_release(release_pipe[0]);
        restore_inherited(inherited, &caller_mask);
        if (seconds != 0)
            tie_to_runner(runner);
        start_command(path, argv[2], argument, start_pipe[1]);
    }
    (void)close(start_pipe[1]);
    (void)close(release_pipe[0]);
    Watch watch;
    watch.command = command;
    watch.signal_fd = signal_fd;
    watch.start_fd = start_pipe[0];
    watch.release_fd = release_pipe[1];
    watch.keeper = keeper.pid;
    watch.path = path;
    watch.seconds = seconds;
    watch.deadline = deadline;
    const Ending ending = supervise(&watch);
    // Ending on its own, the runner leaves the group as its rules say.  The
    // keeper stays to the end, so that no stop can hold the runner here.
    release_keeper(keeper);
    return finish(ending);
}

namespace {

// Operands 3 onward, with nothing between them; false when they do not fit.
bool join_operands(char *argument, int argc, char **argv) {
    size_t used = 0;
    for (int i = 3; i < argc; i++) {
        const size_t length = strlen(argv[i]);
        if (length > argument_max - used)
            return false;
        memcpy(argument + used, argv[i], length);
        used += length;
    }
    argument[used] = '\0';
    return true;
}

// Before the split: a SIGCHLD set to its default later would discard the
// one a command that ended at once had sent.
void set_own_dispositions(struct sigaction *inherited) {
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < taken_over_count; i++) {
        action.sa_handler = taken_over[i] == SIGCHLD ? SIG_DFL : SIG_IGN;
        (void)sigaction(taken_over[i], &action, &inherited[i]);
    }
}

// The path line, written whole before the split: a line still buffered then
// would be printed again by a command that fails to start, and lost with the
// runner at a deadline kill.  By write(), with no stdio buffer, whose
// malloc() would give the runner a heap for the keeper's clone to copy.
void show_path(const char *path) {
    char line[buffer_size + 1];
    const auto length = static_cast<size_t>(snprintf(line, sizeof line, "%s\n", path));
    ssize_t sent = 0;
    for (size_t written = 0; written < length; written += static_cast<size_t>(sent)) {
        sent = write(STDOUT_FILENO, line + written, length - written);
        if (sent <= 0)
            return;
    }
}

// The limit as the alarm's count, the one place that decides it.  Lenient
// on purpose: "2.9" is 2, "abc" is 0, and 0 arms no deadline.  Nor is there
// one, in effect, for a limit of -1 or less, which wraps round to a count of
// 2^31 seconds or more (68 years), or for one that 32 bits cannot hold, NaN
// included, which is given 2^31 rather than an undefined cast.
unsigned alarm_count(const char *text) {
    const double value = strtod(text, nullptr);
    if (!(value > -2147483649.0 && value < 2147483648.0))
        return 1U << 31;
    return static_cast<unsigned>(static_cast<int>(value));
}

// For a call that failed before the command could start.
int cannot_run(const char *path, const char *call) {
    fprintf(stderr, "runbound: cannot run %s: %s: %s\n", path, call, strerror(errno));
    return 1;
}

// Blocks everything the runner waits for, from before the split, and
// returns a descriptor to read all of it but the alarm from; the alarm's
// handler is the one that runs.  A signal inherited as ignored (a
// background job's SIGINT) stays ignored, and is left out.
int block_into_descriptor(sigset_t *caller_mask) {
    sigset_t events;
    sigemptyset(&events);
    sigaddset(&events, SIGCHLD);
    sigaddset(&events, SIGCONT);
    for (const int signum : passed_on) {
        struct sigaction action = {};
        (void)sigaction(signum, nullptr, &action);
        if (action.sa_handler != SIG_IGN)
            sigaddset(&events, signum);
    }
    sigset_t blocked = events;
    sigaddset(&blocked, SIGALRM);
    (void)sigprocmask(SIG_BLOCK, &blocked, caller_mask);
    return signalfd(-1, &events, SFD_CLOEXEC | SFD_NONBLOCK);
}

// The command is stopped at the terminal as it would be anywhere else, and
// gets the signals the runner was given.
void restore_inherited(const struct sigaction *inherited, const sigset_t *caller_mask) {
    for (size_t i = 0; i < taken_over_count; i++)
        (void)sigaction(taken_over[i], &inherited[i], nullptr);
    (void)sigprocmask(SIG_SETMASK, caller_mask, nullptr);
}

// Until the runner closes its end of the pipe, or is gone.
void await_release(int release_fd) {
    char nothing = 0;
    while (read(release_fd, &nothing, 1) == -1 && errno == EINTR) {
    }
    (void)close(release_fd);
}

// Whatever group the command moves to, it must not outlive a runner that
// holds it to a deadline, even one killed from outside.
void tie_to_runner(pid_t runner) {
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != runner) // gone before the tie was made
        (void)raise(SIGKILL);
}

// Runs in the command, before its exec.  A failed start is reported to the
// runner through the close-on-exec pipe; a successful one just closes it.
void start_command(const char *path, const char *name, const char *argument, int start_fd) {
    execl(path, name, argument, static_cast<char *>(nullptr));
    const int error = errno;
    // Four bytes on a pipe of its own go in whole; should the report be lost
    // all the same, the status says the same.
    [[maybe_unused]] const ssize_t sent = write(start_fd, &error, sizeof error);
    _exit(start_failure_status(error));
}

int start_failure_status(int error) {
    return error == ENOENT ? 127 : 126;
}

// One wait for everything: the start pipe and the signal descriptor, with
// SIGALRM the only signal opened.  A wait that kill_son interrupts is the
// deadline, and as the runner is still here, kill_son found nothing running.
Ending supervise(Watch *watch) {
    release(watch);
    const sigset_t open_alarm = alarm_open();
    for (;;) {
        const Ending ending = decide(*watch);
        if (ending.kind != Ending::not_yet)
            return ending;
        pollfd fds[2] = {{watch->signal_fd, POLLIN, 0},
                         {watch->start == Start::awaited ? watch->start_fd : -1, POLLIN, 0}};
        if (ppoll(fds, 2, nullptr, &open_alarm) == -1)
            return errno == EINTR ? at_deadline(watch) : unwatched(*watch, open_alarm);
        // An exec that succeeds leaves the pipe closed and empty, which poll
        // gives as POLLHUP alone: waiting for POLLIN would miss it.
        if ((fds[1].revents & (POLLIN | POLLHUP)) != 0)
            read_start_report(watch);
        if (fds[0].revents != 0)
            handle_signal(watch);
    }
}

// The command waits, its signals blocked, until the runner has taken every
// signal that came before it: one that the kernel sent to the whole group
// then found no command there, and goes to it now.  One that came after the
// split reached it already, and is still pending there: it is not taken
// twice.
void release(Watch *watch) {
    while (handle_signal(watch)) {
    }
    (void)close(watch->release_fd);
    watch->release_fd = -1;
}

// How the runner ends from what it knows so far, if it ends before the
// deadline: once a command that failed to start is collected; at once with
// a limit of 0, the command left to run on by itself; or once the command
// has ended after a passed-on signal.  A command that runs, or that ended
// early with no such signal, holds the runner to the deadline.
Ending decide(const Watch &watch) {
    switch (watch.start) {
    case Start::awaited:
        return {};
    case Start::failed:
        return watch.ended ? exit_with(start_failure_status(watch.start_error)) : Ending{};
    case Start::ran:
        if (watch.seconds == 0)
            return watch.ending_signal != 0 ? by_signal(watch.ending_signal) : exit_with(0);
        if (watch.ended && watch.ending_signal != 0)
            return as_waited(watch.status);
        return {};
    }
    return {};
}

// kill_son found nothing running.  It collected the command, so its status
// is lost: a passed-on signal ends the runner instead.  A start report, if
// there is one, is there to read.
Ending at_deadline(Watch *watch) {
    if (watch->start == Start::awaited)
        read_start_report(watch);
    if (watch->start == Start::failed)
        return exit_with(start_failure_status(watch->start_error));
    return watch->ending_signal != 0 ? by_signal(watch->ending_signal) : exit_with(0);
}

// The wait itself failed, and no other can watch the command and the
// signals.  The alarm can still be waited for: the deadline alone holds, and
// kill_son kills a command that runs then.  Status 1 says the rest was lost.
Ending unwatched(const Watch &watch, const sigset_t &open_alarm) {
    fprintf(stderr, "runbound: cannot watch %s: ppoll: %s\n", watch.path, strerror(errno));
    if (watch.seconds != 0)
        (void)sigsuspend(&open_alarm);
    return exit_with(1);
}

Ending exit_with(int code) {
    return {Ending::exit_code, code};
}

Ending by_signal(int signum) {
    return {Ending::signal, signum};
}

Ending as_waited(int status) {
    return WIFSIGNALED(status) ? by_signal(WTERMSIG(status)) : exit_with(WEXITSTATUS(status));
}

// The alarm, with its handler in place; returns when it comes, on
// CLOCK_MONOTONIC, never later than it does, and tells the keeper: first
// just before the alarm is armed, should a stop come in between, then as
// the alarm's own timer says, should one have come before.  An alarm that
// the caller left running is stopped first, and one that came since is
// discarded: it waits, blocked, and ignored would not be.  A count of 0
// arms nothing.
timespec arm_deadline(unsigned seconds, const Keeper &keeper) {
    const itimerval stopped = {};
    (void)setitimer(ITIMER_REAL, &stopped, nullptr);
    set_signal_handler(SIGALRM, SIG_IGN);
    set_signal_handler(SIGALRM, kill_son);
    timespec at = {};
    (void)clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += static_cast<time_t>(seconds);
    tell_deadline(keeper, at);
    (void)alarm(seconds);
    // The clock first, so that what is left is counted from no later.
    (void)clock_gettime(CLOCK_MONOTONIC, &at);
    itimerval left = {};
    (void)getitimer(ITIMER_REAL, &left);
    at.tv_sec += left.it_value.tv_sec;
    at.tv_nsec += left.it_value.tv_usec * 1000;
    if (at.tv_nsec >= 1000000000) {
        at.tv_sec++;
        at.tv_nsec -= 1000000000;
    }
    tell_deadline(keeper, at);
    return at;
}

void set_signal_handler(int signum, void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    (void)sigaction(signum, &action, nullptr);
}

sigset_t alarm_open() {
    sigset_t mask;
    (void)sigprocmask(SIG_BLOCK, nullptr, &mask);
    sigdelset(&mask, SIGALRM);
    return mask;
}

// The pipe closed empty at the exec, or holds the errno of a failed one,
// which is said on standard error.
void read_start_report(Watch *watch) {
    int error = 0;
    if (read(watch->start_fd, &error, sizeof error) != static_cast<ssize_t>(sizeof error))
        error = 0;
    (void)close(watch->start_fd);
    watch->start_fd = -1;
    watch->start = error == 0 ? Start::ran : Start::failed;
    watch->start_error = error;
    if (error != 0)
        fprintf(stderr, "runbound: cannot run %s: %s\n", watch->path, strerror(error));
}

// One signal from the descriptor, if there is one.  The command's own
// changes are followed; the rest is passed on, and the first that asks the
// runner to end, in the order they came, is kept.  A stop is not one of them.
bool handle_signal(Watch *watch) {
    signalfd_siginfo info = {};
    if (read(watch->signal_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
        return false;
    const int signum = static_cast<int>(info.ssi_signo);
    if (signum == SIGCHLD) {
        follow(watch);
        return true;
    }
    // The copy that passing it on to our own group sent us.
    if (info.ssi_code == SI_USER && info.ssi_pid == static_cast<uint32_t>(getpid()))
        return true;
    if (signum == SIGCONT) {
        // The keeper's, at the deadline: the alarm does the rest.
        if (info.ssi_code == SI_USER && info.ssi_pid == static_cast<uint32_t>(watch->keeper))
            return true;
        follow(watch);
        if (watch->stopped)
            pass_on(SIGCONT, false, *watch);
        return true;
    }
    if (signum != SIGTSTP && watch->ending_signal == 0)
        watch->ending_signal = signum;
    pass_on(signum, group_has_it(info), *watch);
    // Holding on after its command has ended, the runner is the whole job,
    // and stops as one.
    if (signum == SIGTSTP && watch->ended && stops_as_job() && !deadline_due(*watch))
        stop_as(SIGTSTP);
    return true;
}

// The kernel sends these to a whole group, the command's among them: the
// keyboard's interrupt, quit and stop to the terminal's foreground group,
// and a hangup when the session's leader exits or a group with stopped
// members is orphaned.  A hangup of the terminal goes to the session's
// leader alone.
bool group_has_it(const signalfd_siginfo &info) {
    if (info.ssi_code != SI_KERNEL)
        return false;
    const int signum = static_cast<int>(info.ssi_signo);
    return signum == SIGHUP ? getsid(0) != getpid() : signum != SIGTERM;
}

// To the runner's group, unless the kernel sent it there; and to the
// command itself where the group's signal misses it: while it is held, for
// one the kernel sent, which may have come before the command did; once it
// runs, when it has left the group (another runner, say).
void pass_on(int signum, bool group_has_it, const Watch &watch) {
    if (!group_has_it)
        (void)kill(0, signum);
    const bool missed = watch.release_fd != -1 ? group_has_it : getpgid(watch.command) != getpgrp();
    if (!watch.ended && missed)
        (void)kill(watch.command, signum);
}

// Takes every change of the command's that is there to take.  The runner
// of a job stops with its command, so that the shell sees the job stopped;
// anywhere else it runs on.
void follow(Watch *watch) {
    int status = 0;
    while (!watch->ended &&
           waitpid(watch->command, &status, WNOHANG | WUNTRACED | WCONTINUED) == watch->command) {
        if (WIFSTOPPED(status)) {
            watch->stopped = true;
            if (stops_as_job() && !deadline_due(*watch))
                stop_as(WSTOPSIG(status));
        } else if (WIFCONTINUED(status)) {
            watch->stopped = false;
        } else {
            watch->ended = true;
            watch->status = status;
        }
    }
}

// Once the alarm is due, or has come, the runner stops no more: it acts on
// it.  A stop that comes all the same, just after this, is the keeper's to
// undo.
bool deadline_due(const Watch &watch) {
    if (watch.seconds == 0)
        return false;
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGALRM) == 1)
        return true;
    timespec now = {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return !earlier(now, watch.deadline);
}

// Ends with the exit code, or by the signal.  The runner leaves no core of
// its own.  The first process of a PID namespace survives its own signals,
// and says so by its status.
int finish(Ending ending) {
    if (ending.kind != Ending::signal)
        return ending.number;
    const rlimit no_core = {0, 0};
    (void)setrlimit(RLIMIT_CORE, &no_core);
    raise_by_default(ending.number, nullptr);
    _exit(128 + ending.number);
}

// Collects every ended child, ours or inherited; if any child still runs,
// the deadline has found the command running, so the whole group goes.
// The first process of a PID namespace outlives its own kill.
void kill_son(int /*signum*/) {
    const int saved_errno = errno;
    pid_t ended;
    do
        ended = waitpid(-1, nullptr, WNOHANG);
    while (ended > 0);
    if (ended == 0) {
        (void)kill(0, SIGKILL);
        _exit(128 + SIGKILL);
    }
    errno = saved_errno;
}

} // namespace
