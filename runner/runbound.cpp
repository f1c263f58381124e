// runbound: run /usr/bin/NAME with one argument under a deadline in whole
// seconds, and kill its process group if it still runs when time is up.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Both buffers hold 256 bytes; the path starts with the 9 bytes of "/usr/bin/".
constexpr const char usr_bin[] = "/usr/bin/";
constexpr size_t buffer_size = 256;
constexpr size_t name_max = buffer_size - (sizeof usr_bin - 1) - 1;
constexpr size_t argument_max = buffer_size - 1;

// Signals that would end the runner and leave the command behind: they are
// passed on to the group instead, and end the runner once the command ends.
constexpr int passed_on[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
// Stops for a background group reading or setting up the terminal.
constexpr int job_control[] = {SIGTTIN, SIGTTOU};
constexpr size_t job_control_count = sizeof job_control / sizeof job_control[0];

bool join_operands(char *argument, int argc, char **argv);
void ignore_job_control(struct sigaction *inherited);
int to_seconds(const char *text);
sigset_t block_events();
void restore_inherited(const struct sigaction *job_control_actions, const sigset_t *caller_mask);
void tie_to_runner(pid_t runner);
[[noreturn]] void start_command(const char *path, const char *name, const char *argument,
                                int start_fd);
int supervise(pid_t child, int start_fd, int seconds, const char *path,
              const sigset_t *caller_mask);
void take_inherited_signals();
void set_signal_handler(int signum, void (*handler)(int));
void pass_on_signals();
int await_start(int start_fd, const sigset_t *caller_mask);
sigset_t wait_mask(const sigset_t *caller_mask);
bool was_received(int signum);
int received_signal();
void collect(pid_t child, const sigset_t *caller_mask);
int start_failure_status(int error);
int await_deadline(pid_t child, const sigset_t *caller_mask);
void pass_to_stray_child(pid_t child, sigset_t *passed);
bool deadline_passed();
int finish(int status);
void note_child(int signum);
void pass_on(int signum, siginfo_t *info, void *context);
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
    struct sigaction job_control_actions[job_control_count];
    ignore_job_control(job_control_actions);

    char path[buffer_size] = {};
    snprintf(path, sizeof path, "%s%s", usr_bin, argv[2]);
    puts(path);
    // Flushed before the split: a child that fails to start would print the
    // buffered line again, and a deadline kill would lose the parent's copy.
    fflush(stdout);

    const int seconds = to_seconds(argv[1]);
    // Lead a group of our own, so the deadline kill spares whoever started us.
    setpgid(0, 0);
    int start_pipe[2];
    if (pipe2(start_pipe, O_CLOEXEC) == -1)
        return 1;
    // From before the split, so that a signal sent once the command runs
    // waits for the runner's handlers.
    const sigset_t caller_mask = block_events();
    const pid_t runner = getpid();
    const pid_t child = fork();
    if (child == -1)
        return 1;
    if (child == 0) {
        close(start_pipe[0]);
        restore_inherited(job_control_actions, &caller_mask);
        if (seconds != 0)
            tie_to_runner(runner);
        start_command(path, argv[2], argument, start_pipe[1]);
    }
    close(start_pipe[1]);
    return supervise(child, start_pipe[0], seconds, path, &caller_mask);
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

void ignore_job_control(struct sigaction *inherited) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (size_t i = 0; i < job_control_count; i++)
        sigaction(job_control[i], &ignore, &inherited[i]);
}

// Lenient on purpose: "2.9" is 2, "abc" is 0.  Whatever a 32-bit count
// cannot hold, NaN included, becomes INT32_MIN rather than an undefined cast.
int to_seconds(const char *text) {
    const double value = strtod(text, nullptr);
    if (!(value > -2147483649.0 && value < 2147483648.0))
        return -2147483647 - 1;
    return static_cast<int>(value);
}

// Everything the runner waits for stays blocked between its waits, so that
// nothing can fall between a check and the wait after it.  Returns the
// caller's mask.
sigset_t block_events() {
    sigset_t events;
    sigemptyset(&events);
    sigaddset(&events, SIGALRM);
    sigaddset(&events, SIGCHLD);
    for (const int signum : passed_on)
        sigaddset(&events, signum);
    sigset_t caller_mask;
    sigprocmask(SIG_BLOCK, &events, &caller_mask);
    return caller_mask;
}

// The command is stopped at the terminal as it would be anywhere else, and
// gets the signals the runner was given; the runner is not stopped, so its
// deadline still comes.
void restore_inherited(const struct sigaction *job_control_actions, const sigset_t *caller_mask) {
    for (size_t i = 0; i < job_control_count; i++)
        sigaction(job_control[i], &job_control_actions[i], nullptr);
    sigprocmask(SIG_SETMASK, caller_mask, nullptr);
}

// Whatever group the command moves to, it must not outlive a runner that
// holds it to a deadline, even one killed from outside.
void tie_to_runner(pid_t runner) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != runner) // gone before the tie was made
        raise(SIGKILL);
}

// Runs in the child.  A failed start is reported to the parent through the
// close-on-exec pipe, which decides the runner's status; a successful one
// just closes the pipe.  This process's own status is never read.
void start_command(const char *path, const char *name, const char *argument, int start_fd) {
    execl(path, name, argument, static_cast<char *>(nullptr));
    const int error = errno;
    while (write(start_fd, &error, sizeof error) == -1 && errno == EINTR) {
    }
    _exit(1);
}

// The handlers go in before the alarm is armed, and the runner waits for
// the events themselves with them open, never for a second timer.
int supervise(pid_t child, int start_fd, int seconds, const char *path,
              const sigset_t *caller_mask) {
    take_inherited_signals();
    set_signal_handler(SIGALRM, kill_son);
    pass_on_signals();
    // A negative count becomes a huge one, in effect no deadline.
    alarm(static_cast<unsigned>(seconds));
    const int error = await_start(start_fd, caller_mask);
    if (error != 0) {
        fprintf(stderr, "runbound: cannot run %s: %s\n", path, strerror(error));
        collect(child, caller_mask);
        return finish(start_failure_status(error));
    }
    if (seconds == 0)
        return finish(0);
    return finish(await_deadline(child, caller_mask));
}

// A caller may hand us an alarm already running, SIGALRM ignored or
// already pending, or SIGCHLD ignored (which would reap the command behind
// kill_son's back).  The command keeps what it inherited; only the runner
// changes these.
void take_inherited_signals() {
    const itimerval stopped = {};
    setitimer(ITIMER_REAL, &stopped, nullptr);
    set_signal_handler(SIGALRM, SIG_IGN); // discards a pending SIGALRM
    struct sigaction wake = {};
    wake.sa_handler = note_child;
    sigemptyset(&wake.sa_mask);
    wake.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &wake, nullptr);
}

void set_signal_handler(int signum, void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signum, &action, nullptr);
}

// The default action that pass_on leaves behind marks the signal as
// received, and is how the runner ends once the command has.  A signal
// inherited as ignored (a background job's SIGINT) stays ignored.
void pass_on_signals() {
    for (const int signum : passed_on) {
        struct sigaction action = {};
        sigaction(signum, nullptr, &action);
        if (action.sa_handler == SIG_IGN)
            continue;
        action.sa_sigaction = pass_on;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigaction(signum, &action, nullptr);
    }
}

// 0 once the command runs (the pipe closed empty at the exec), or the errno
// of a failed exec.  The deadline bounds this wait too.
int await_start(int start_fd, const sigset_t *caller_mask) {
    pollfd start = {start_fd, POLLIN, 0};
    int error = 0;
    ssize_t got = -1;
    while (got == -1) {
        const sigset_t mask = wait_mask(caller_mask);
        if (ppoll(&start, 1, nullptr, &mask) == 1)
            got = read(start_fd, &error, sizeof error);
    }
    close(start_fd);
    return got == static_cast<ssize_t>(sizeof error) ? error : 0;
}

// The caller's mask with the events open, but for the signals received:
// those stay blocked until the runner ends by one.
sigset_t wait_mask(const sigset_t *caller_mask) {
    sigset_t mask = *caller_mask;
    sigdelset(&mask, SIGALRM);
    sigdelset(&mask, SIGCHLD);
    for (const int signum : passed_on)
        if (!was_received(signum))
            sigdelset(&mask, signum);
        else
            sigaddset(&mask, signum);
    return mask;
}

// pass_on leaves its signal at the default action: that marks it received.
bool was_received(int signum) {
    struct sigaction action = {};
    sigaction(signum, nullptr, &action);
    return action.sa_handler == SIG_DFL;
}

// The first signal received, in the order of passed_on; 0 for none.
int received_signal() {
    // A plain loop reads better than std::find_if here.
    for (const int signum : passed_on)
        // cppcheck-suppress useStlAlgorithm
        if (was_received(signum))
            return signum;
    return 0;
}

// The failed child is about to end; waiting for it with the events open
// keeps the deadline and the signals working, should it be stopped first.
void collect(pid_t child, const sigset_t *caller_mask) {
    while (waitpid(child, nullptr, WNOHANG) == 0) {
        const sigset_t mask = wait_mask(caller_mask);
        sigsuspend(&mask);
    }
}

int start_failure_status(int error) {
    return error == ENOENT ? 127 : 126;
}

// Returns 0 once kill_son has found the command ended at the deadline, or
// the signal received once the command has ended after it.
int await_deadline(pid_t child, const sigset_t *caller_mask) {
    sigset_t passed_to_child;
    sigemptyset(&passed_to_child);
    for (;;) {
        const int received = received_signal();
        if (deadline_passed())
            return received;
        if (received != 0 && waitpid(child, nullptr, WNOHANG) != 0)
            return received;
        pass_to_stray_child(child, &passed_to_child);
        const sigset_t mask = wait_mask(caller_mask);
        sigsuspend(&mask);
    }
}

// pass_on reaches the group; a command that has left it, such as another
// runner, gets each signal received from here, once.
void pass_to_stray_child(pid_t child, sigset_t *passed) {
    if (getpgid(child) == getpgrp())
        return;
    for (const int signum : passed_on) {
        if (was_received(signum) && sigismember(passed, signum) == 0) {
            kill(child, signum);
            sigaddset(passed, signum);
        }
    }
}

// The alarm is spent and its signal taken: kill_son has run, and as the
// runner is still here it found nothing running.
bool deadline_passed() {
    itimerval left = {};
    getitimer(ITIMER_REAL, &left);
    if (left.it_value.tv_sec != 0 || left.it_value.tv_usec != 0)
        return false;
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGALRM) == 0;
}

// A passed-on signal ends the runner as it would have without us; the
// first process of a PID namespace survives it, and says so by its status.
int finish(int status) {
    const int received = received_signal();
    if (received == 0)
        return status;
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, received);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(received);
    // cppcheck-suppress unreachableCode
    _exit(128 + received);
}

// Only wakes the wait: the command's end matters once a signal has come.
void note_child(int /*signum*/) {
}

// What the keyboard sends (Ctrl-C, Ctrl-\), the terminal sends to the
// whole foreground group: the command has it already.  A hangup goes to
// the session's leader alone, so it is passed on like the rest.
void pass_on(int signum, siginfo_t *info, void * /*context*/) {
    const int saved_errno = errno;
    const bool from_keyboard =
        info->si_code == SI_KERNEL && (signum == SIGINT || signum == SIGQUIT);
    if (!from_keyboard)
        kill(0, signum);
    // Ignoring it discards the copy just sent to ourselves, which a handler
    // we interrupted might otherwise take with the signal open; the default
    // action then marks it received.
    set_signal_handler(signum, SIG_IGN);
    set_signal_handler(signum, SIG_DFL);
    errno = saved_errno;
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
        kill(0, SIGKILL);
        _exit(128 + SIGKILL);
    }
    errno = saved_errno;
}

} // namespace
