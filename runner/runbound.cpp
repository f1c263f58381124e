// runbound: run /usr/bin/NAME with one argument under a deadline in whole
// seconds, and kill its process group if it still runs when time is up.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Both buffers hold 256 bytes; the path starts with the 9 bytes of "/usr/bin/".
constexpr const char usr_bin[] = "/usr/bin/";
constexpr size_t buffer_size = 256;
constexpr size_t name_max = buffer_size - (sizeof usr_bin - 1) - 1; // 246
constexpr size_t argument_max = buffer_size - 1;                    // 255

bool operands_fit(int argc, char **argv);
void join_operands(char *argument, int argc, char **argv);
int to_seconds(const char *text);
[[noreturn]] void start_command(const char *path, const char *name, const char *argument,
                                int report_fd);
int supervise(pid_t child, int report_fd, int seconds, const char *path);
void take_inherited_signals();
void set_signal_handler(int signum, void (*handler)(int));
int await_start(int report_fd);
int report_start_failure(const char *path, int error, pid_t child);
void kill_son(int signum);

} // namespace

int main(int argc, char **argv) {
    if (argc <= 2) {
        printf("Usage : %s <nbsec> <com> [arg]", argv[0]);
        return 1;
    }
    if (!operands_fit(argc, argv))
        return 1;

    char path[buffer_size] = {};
    snprintf(path, sizeof path, "%s%s", usr_bin, argv[2]);
    puts(path);
    // Flushed before the split: a child that fails to start would print the
    // buffered line again, and a deadline kill would lose the parent's copy.
    fflush(stdout);

    char argument[buffer_size] = {};
    join_operands(argument, argc, argv);
    const int seconds = to_seconds(argv[1]);

    // Lead a group of our own, so the deadline kill spares whoever started us.
    setpgid(0, 0);
    int report[2];
    if (pipe2(report, O_CLOEXEC) == -1)
        return 1;
    const pid_t child = fork();
    if (child == -1)
        return 1;
    if (child == 0) {
        close(report[0]);
        start_command(path, argv[2], argument, report[1]);
    }
    close(report[1]);
    return supervise(child, report[0], seconds, path);
}

namespace {

bool operands_fit(int argc, char **argv) {
    if (strlen(argv[2]) > name_max) {
        fputs("runbound: command name too long (246 bytes at most)\n", stderr);
        return false;
    }
    size_t joined = 0;
    for (int i = 3; i < argc; i++)
        joined += strlen(argv[i]);
    if (joined > argument_max) {
        fputs("runbound: arguments too long (255 bytes at most in all)\n", stderr);
        return false;
    }
    return true;
}

// Operands 3 onward, with nothing between them; operands_fit() has bounded them.
void join_operands(char *argument, int argc, char **argv) {
    size_t used = 0;
    for (int i = 3; i < argc; i++) {
        const size_t length = strlen(argv[i]);
        memcpy(argument + used, argv[i], length);
        used += length;
    }
    argument[used] = '\0';
}

// Lenient on purpose: "2.9" is 2, "abc" is 0.  Whatever a 32-bit count
// cannot hold, NaN included, becomes INT32_MIN rather than an undefined cast.
int to_seconds(const char *text) {
    const double value = strtod(text, nullptr);
    if (!(value > -2147483649.0 && value < 2147483648.0))
        return -2147483647 - 1;
    return static_cast<int>(value);
}

// Runs in the child.  A failed start is reported to the parent through the
// close-on-exec pipe; a successful one just closes it.
void start_command(const char *path, const char *name, const char *argument, int report_fd) {
    execl(path, name, argument, static_cast<char *>(nullptr));
    const int error = errno;
    write(report_fd, &error, sizeof error);
    _exit(error == ENOENT ? 127 : 126);
}

// The handler goes in before the alarm is armed, so the alarm never meets
// the default action, which would end the runner and leave the command.
int supervise(pid_t child, int report_fd, int seconds, const char *path) {
    take_inherited_signals();
    set_signal_handler(SIGALRM, kill_son);
    alarm(static_cast<unsigned>(seconds));
    const int error = await_start(report_fd);
    if (error != 0)
        return report_start_failure(path, error, child);
    // Cut short by kill_son when the command ended early; a negative count
    // becomes a huge one, as for the alarm.
    sleep(static_cast<unsigned>(seconds));
    return 0;
}

// A caller may hand us SIGALRM blocked, ignored or already pending, or
// SIGCHLD ignored (which would reap the command behind kill_son's back).
// The command keeps what it inherited; only the runner resets these.
void take_inherited_signals() {
    set_signal_handler(SIGALRM, SIG_IGN); // discards a pending SIGALRM
    set_signal_handler(SIGCHLD, SIG_DFL);
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr);
}

void set_signal_handler(int signum, void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signum, &action, nullptr);
}

// Blocks until the child has either started the command (the pipe closes
// empty) or failed to (it sends errno).  The deadline bounds this wait too.
int await_start(int report_fd) {
    int error = 0;
    ssize_t got;
    do
        got = read(report_fd, &error, sizeof error);
    while (got == -1 && errno == EINTR);
    close(report_fd);
    return got == static_cast<ssize_t>(sizeof error) ? error : 0;
}

int report_start_failure(const char *path, int error, pid_t child) {
    fprintf(stderr, "runbound: cannot run %s: %s\n", path, strerror(error));
    waitpid(child, nullptr, 0);
    return error == ENOENT ? 127 : 126;
}

// Collects every ended child, ours or inherited; if any child still runs,
// the deadline has found the command running, so the whole group goes.
void kill_son(int /*signum*/) {
    const int saved_errno = errno;
    pid_t ended;
    do
        ended = waitpid(-1, nullptr, WNOHANG);
    while (ended > 0);
    if (ended == 0)
        kill(0, SIGKILL);
    errno = saved_errno;
}

} // namespace
