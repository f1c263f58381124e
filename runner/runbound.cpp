// runbound: run /usr/bin/NAME with one argument under a deadline in whole
// seconds, and kill its process group if it still runs when time is up.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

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
// deadline always comes, and SIGCHLD at its default, since an ignored one
// would reap the command behind its back.
constexpr int taken_over[] = {SIGTTIN, SIGTTOU, SIGCHLD};
constexpr size_t taken_over_count = sizeof taken_over / sizeof taken_over[0];

// What the runner has seen of its command, from its wait statuses.
struct Seen {
    bool stopped = false;
    bool ended = false;
    int status = 0; // as waitpid() gave it, once ended
};

bool join_operands(char *argument, int argc, char **argv);
void take_over_dispositions(struct sigaction *inherited);
int to_seconds(const char *text);
int cannot_run(const char *path, const char *call);
int take_events(sigset_t *caller_mask);
void restore_inherited(const struct sigaction *inherited, const sigset_t *caller_mask);
void tie_to_runner(pid_t runner);
[[noreturn]] void start_command(const char *path, const char *name, const char *argument,
                                int start_fd);
int start_failure_status(int error);
int supervise(pid_t child, int start_fd, int signal_fd, int seconds, const char *path);
void take_inherited_signals();
void set_signal_handler(int signum, void (*handler)(int));
sigset_t alarm_open();
int read_start_report(int start_fd, const char *path);
void take_signal(int signal_fd, pid_t child, Seen *seen, int *first_signal);
bool group_has_it(const signalfd_siginfo &info);
void pass_on(int signum, bool group_has_it, pid_t child, const Seen &seen);
void follow(pid_t child, Seen *seen);
bool is_foreground_job();
void stop_as(int signum);
void take_by_default(int signum, struct sigaction *before);
int finish(int status);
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
    take_over_dispositions(inherited);

    char path[buffer_size] = {};
    snprintf(path, sizeof path, "%s%s", usr_bin, argv[2]);
    puts(path);
    // Flushed before the split: a child that fails to start would print the
    // buffered line again, and a deadline kill would lose the parent's copy.
    fflush(stdout);

    const int seconds = to_seconds(argv[1]);
    // Lead a group of our own, so the deadline kill spares whoever started us.
    // A session's leader leads its group already, and may not move.
    (void)setpgid(0, 0);
    int start_pipe[2];
    if (pipe2(start_pipe, O_CLOEXEC) == -1)
        return cannot_run(path, "pipe");
    // From before the split, so that a signal sent once the command runs
    // waits for the runner to take it.
    sigset_t caller_mask;
    const int signal_fd = take_events(&caller_mask);
    if (signal_fd == -1)
        return cannot_run(path, "signalfd");
    const pid_t runner = getpid();
    const pid_t child = fork();
    if (child == -1)
        return cannot_run(path, "fork");
    if (child == 0) {
        (void)close(start_pipe[0]);
        restore_inherited(inherited, &caller_mask);
        if (seconds != 0)
            tie_to_runner(runner);
        start_command(path, argv[2], argument, start_pipe[1]);
    }
    (void)close(start_pipe[1]);
    return finish(supervise(child, start_pipe[0], signal_fd, seconds, path));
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
void take_over_dispositions(struct sigaction *inherited) {
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < taken_over_count; i++) {
        action.sa_handler = taken_over[i] == SIGCHLD ? SIG_DFL : SIG_IGN;
        (void)sigaction(taken_over[i], &action, &inherited[i]);
    }
}

// Lenient on purpose: "2.9" is 2, "abc" is 0.  Whatever a 32-bit count
// cannot hold, NaN included, becomes INT32_MIN rather than an undefined cast.
int to_seconds(const char *text) {
    const double value = strtod(text, nullptr);
    if (!(value > -2147483649.0 && value < 2147483648.0))
        return INT32_MIN;
    return static_cast<int>(value);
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
int take_events(sigset_t *caller_mask) {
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

// Whatever group the command moves to, it must not outlive a runner that
// holds it to a deadline, even one killed from outside.
void tie_to_runner(pid_t runner) {
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != runner) // gone before the tie was made
        (void)raise(SIGKILL);
}

// Runs in the child.  A failed start is reported to the parent through the
// close-on-exec pipe; a successful one just closes it.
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
// Returns how the runner ends, as a wait status.
int supervise(pid_t child, int start_fd, int signal_fd, int seconds, const char *path) {
    take_inherited_signals();
    set_signal_handler(SIGALRM, kill_son);
    // A negative count becomes a huge one, in effect no deadline.
    (void)alarm(static_cast<unsigned>(seconds));
    const sigset_t open_alarm = alarm_open();
    int start_error = -1; // until the exec report is read
    int first_signal = 0; // the first signal that asks the runner to end
    Seen seen;
    for (;;) {
        if (start_error > 0 && seen.ended)
            return start_failure_status(start_error) << 8;
        if (start_error == 0 && seconds == 0)
            return first_signal; // the command runs on by itself
        if (start_error == 0 && seen.ended && first_signal != 0)
            return seen.status;
        pollfd fds[2] = {{signal_fd, POLLIN, 0}, {start_error == -1 ? start_fd : -1, POLLIN, 0}};
        if (ppoll(fds, 2, nullptr, &open_alarm) == -1) {
            if (errno != EINTR)
                continue;
            // The command has ended; its report, if any, is there to read.
            if (start_error == -1)
                start_error = read_start_report(start_fd, path);
            // Had a signal come, kill_son collected the command before its
            // status could be read: the signal ends the runner instead.
            return start_error > 0 ? start_failure_status(start_error) << 8 : first_signal;
        }
        if (fds[1].revents != 0)
            start_error = read_start_report(start_fd, path);
        if (fds[0].revents != 0)
            take_signal(signal_fd, child, &seen, &first_signal);
    }
}

// A caller may hand us an alarm already running, or SIGALRM ignored or
// already pending.  The command keeps what it inherited; only the runner
// changes these.
void take_inherited_signals() {
    const itimerval stopped = {};
    (void)setitimer(ITIMER_REAL, &stopped, nullptr);
    set_signal_handler(SIGALRM, SIG_IGN); // discards a pending SIGALRM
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

// 0 once the command runs (the pipe closed empty at the exec), or the errno
// of a failed exec, which is said on standard error.
int read_start_report(int start_fd, const char *path) {
    int error = 0;
    if (read(start_fd, &error, sizeof error) != static_cast<ssize_t>(sizeof error))
        error = 0;
    (void)close(start_fd);
    if (error != 0)
        fprintf(stderr, "runbound: cannot run %s: %s\n", path, strerror(error));
    return error;
}

// One signal from the descriptor.  The command's own changes are followed;
// the rest is passed on, and the first that asks the runner to end, in the
// order they came, is kept.  A stop is not one of them.
void take_signal(int signal_fd, pid_t child, Seen *seen, int *first_signal) {
    signalfd_siginfo info = {};
    if (read(signal_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
        return;
    const int signum = static_cast<int>(info.ssi_signo);
    if (signum == SIGCHLD) {
        follow(child, seen);
        return;
    }
    // The copy that passing it on to our own group sent us.
    if (info.ssi_code == SI_USER && info.ssi_pid == static_cast<uint32_t>(getpid()))
        return;
    if (signum == SIGCONT) {
        follow(child, seen);
        if (seen->stopped)
            pass_on(SIGCONT, false, child, *seen);
        return;
    }
    if (signum != SIGTSTP && *first_signal == 0)
        *first_signal = signum;
    pass_on(signum, group_has_it(info), child, *seen);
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

// To the runner's group, and to a command that has left it (another
// runner, say), which the group's signal does not reach.
void pass_on(int signum, bool group_has_it, pid_t child, const Seen &seen) {
    if (!group_has_it)
        (void)kill(0, signum);
    if (!seen.ended && getpgid(child) != getpgrp())
        (void)kill(child, signum);
}

// Takes every change of the command's that is there to take.  The runner
// of a job stops with its command, so that the shell sees the job stopped;
// anywhere else it runs on, and its deadline with it.
void follow(pid_t child, Seen *seen) {
    int status = 0;
    while (!seen->ended && waitpid(child, &status, WNOHANG | WUNTRACED | WCONTINUED) == child) {
        if (WIFSTOPPED(status)) {
            seen->stopped = true;
            if (is_foreground_job())
                stop_as(WSTOPSIG(status));
        } else if (WIFCONTINUED(status)) {
            seen->stopped = false;
        } else {
            seen->ended = true;
            seen->status = status;
        }
    }
}

// The runner's group is its controlling terminal's foreground group: it is
// the job of an interactive shell.
bool is_foreground_job() {
    const int tty = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (tty == -1)
        return false;
    const bool foreground = tcgetpgrp(tty) == getpgrp();
    (void)close(tty);
    return foreground;
}

// Stops the runner by the signal that stopped the command, so that the
// shell reports the job as it would the command; returns once continued.
// In an orphaned group the kernel lets the terminal's stops pass, for the
// runner as it did for the command.
void stop_as(int signum) {
    struct sigaction before = {};
    take_by_default(signum, &before);
    (void)sigaction(signum, &before, nullptr);
}

// Takes signum there and then by its default action, whatever the runner
// had it do; returns if that does not end the runner.
void take_by_default(int signum, struct sigaction *before) {
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    (void)sigaction(signum, &action, before);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signum);
    sigset_t mask;
    (void)kill(getpid(), signum);
    (void)sigprocmask(SIG_UNBLOCK, &only, &mask);
    (void)sigprocmask(SIG_SETMASK, &mask, nullptr);
}

// Ends as the wait status says: with its exit code, or by its signal.  The
// runner leaves no core of its own.  The first process of a PID namespace
// survives its own signals, and says so by its status.
int finish(int status) {
    if (!WIFSIGNALED(status))
        return WEXITSTATUS(status);
    const int signum = WTERMSIG(status);
    const rlimit no_core = {0, 0};
    (void)setrlimit(RLIMIT_CORE, &no_core);
    take_by_default(signum, nullptr);
    _exit(128 + signum);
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
