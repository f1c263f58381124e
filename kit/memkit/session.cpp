#include "session.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The environment for a probe, with tunables added to GLIBC_TUNABLES after
// those it has, where the C library takes the last setting of each: made
// before the vfork(), in memory of its own, the setting last.  Null, with
// errno set, if there is no memory for it.
char **environment_with(char *const *environment, const char *tunables) {
    constexpr char name[] = "GLIBC_TUNABLES=";
    const size_t name_length = sizeof name - 1;
    size_t count = 0;
    const char *inherited = nullptr; // the first, as getenv() would take it
    for (; environment[count] != nullptr; count++)
        if (inherited == nullptr && strncmp(environment[count], name, name_length) == 0)
            inherited = environment[count] + name_length;
    const bool both = inherited != nullptr && *inherited != '\0';
    const size_t length = name_length + (both ? strlen(inherited) + 1 : 0) + strlen(tunables) + 1;
    char **entries = static_cast<char **>(malloc((count + 2) * sizeof(char *)));
    char *setting = static_cast<char *>(malloc(length));
    if (entries == nullptr || setting == nullptr) {
        free(entries);
        free(setting);
        errno = ENOMEM;
        return nullptr;
    }
    snprintf(setting, length, "%s%s%s%s", name, both ? inherited : "", both ? ":" : "", tunables);
    size_t kept = 0;
    for (size_t at = 0; at < count; at++)
        if (strncmp(environment[at], name, name_length) != 0)
            entries[kept++] = environment[at];
    entries[kept++] = setting;
    entries[kept] = nullptr;
    return entries;
}

void free_environment(char **entries) {
    size_t last = 0;
    while (entries[last + 1] != nullptr)
        last++;
    free(entries[last]);
    free(entries);
}

// pipes: input, output and errors, each as the pair pipe2() made.  Started by
// vfork(), it runs in our memory until the exec, and makes its calls through
// syscall(), but for sigfillset(), on the page of sigemptyset(), which memkit
// has run, and the message of an exec that failed, when nothing is measured:
// a function of the C library that we have not called would be faulted into
// our map by the child, at a cost that it would count as its own, and the
// baseline's faults would depend on where the library is.
[[noreturn]] void become_probe(const char *path, char *const *argv, char *const *environment,
                               pid_t report, const int *pipes, const sigset_t *original) {
    // Our handlers are the child's until the exec: none is to run here.
    sigset_t all;
    sigfillset(&all);
    syscall(SYS_rt_sigprocmask, SIG_BLOCK, &all, nullptr, _NSIG / 8);
    syscall(SYS_setpgid, 0, 0);
    syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
    // The report may have ended before the tie was made.
    if (syscall(SYS_getppid) != report)
        _exit(1);
    syscall(SYS_dup3, pipes[0], 0, 0);
    syscall(SYS_dup3, pipes[3], 1, 0);
    syscall(SYS_dup3, pipes[5], 2, 0);
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, original, nullptr, _NSIG / 8);
    // Where the kernel maps the program and its libraries decides how many
    // faults the same pages take, 16 pages to a fault of a file: at the same
    // addresses every run faults alike.
    const long persona = syscall(SYS_personality, 0xffffffffUL);
    if (persona != -1)
        syscall(SYS_personality, static_cast<unsigned long>(persona) | ADDR_NO_RANDOMIZE);
    syscall(SYS_execve, path, argv, environment);
    const char *parts[] = {"memkit: cannot run ", path, ": ", strerror(errno), "\n"};
    for (const char *part : parts)
        (void)!write(2, part, strlen(part));
    _exit(127);
}

} // namespace

// A read of a pipe at a time, as much as the kernel's pipe buffer holds at
// first.
constexpr size_t chunk_size = 4096;

void read_errors(Probe *probe) {
    char chunk[chunk_size];
    const ssize_t got = read(probe->errors, chunk, sizeof chunk);
    if (got <= 0) {
        end_error_text(&probe->told);
        close(probe->errors);
        probe->errors = -1;
        return;
    }
    read_error_text(&probe->told, chunk, static_cast<size_t>(got));
}

// No more than a pipe may hold, so that a process that goes on writing does
// not keep us here.
void drain_errors(Probe *probe) {
    pollfd errors = {probe->errors, POLLIN, 0};
    for (int reads = 0; probe->errors >= 0 && reads < 256 && poll(&errors, 1, 0) > 0; reads++)
        read_errors(probe);
}

// /proc/PID/syscall names the call that the process is blocked in, as
// "NUMBER FIRST-ARGUMENT ...", or says "running".  Where it may not be read,
// the state in stat says at least whether the process sleeps.
Pausing pausing(pid_t pid) {
    char path[64], text[256];
    snprintf(path, sizeof path, "/proc/%d/syscall", pid);
    const int syscall_file = open(path, O_RDONLY | O_CLOEXEC);
    const ssize_t length = syscall_file < 0 ? -1 : read(syscall_file, text, sizeof text - 1);
    const bool told = length > 0;
    if (syscall_file >= 0)
        close(syscall_file);
    if (told) {
        text[length] = '\0';
        char *end = nullptr;
        const long number = strtol(text, &end, 10);
        if (end != text && number == SYS_read && strtoul(end, &end, 16) == 0 && *end == ' ')
            return reading_input;
    }
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    const int stat_file = open(path, O_RDONLY | O_CLOEXEC);
    const ssize_t stat_length = stat_file < 0 ? -1 : read(stat_file, text, sizeof text - 1);
    if (stat_file >= 0)
        close(stat_file);
    if (stat_length <= 0)
        return gone;
    text[stat_length] = '\0';
    // The state follows the command name, which may hold spaces and parentheses.
    const char *name_end = strrchr(text, ')');
    const char state = name_end != nullptr && name_end[1] == ' ' ? name_end[2] : '?';
    if (state == 'Z' || state == 'X' || state == 'x')
        return gone;
    return !told && state == 'S' ? reading_input : not_yet;
}

namespace {

// The probe leads a process group of its own, so that ending it ends what it
// starts as well, and it is killed when the report ends, however it ends.
// vfork(), not fork(): a child of ours that wrote our pages before its exec
// would count those copies among its faults, and the baseline's faults
// would be memkit's.  Not inlined, so that none of its caller's variables
// lives across the vfork().
[[gnu::noinline]] bool start_with(const char *path, char *const *argv, char *const *environment,
                                  const sigset_t *original, Probe *probe) {
    int pipes[6] = {-1, -1, -1, -1, -1, -1};
    // Through syscall(), so that the child finds it in our map.
    const auto report = static_cast<pid_t>(syscall(SYS_getpid));
    if (pipe2(pipes, O_CLOEXEC) == 0 && pipe2(pipes + 2, O_CLOEXEC) == 0 &&
        pipe2(pipes + 4, O_CLOEXEC) == 0) {
        fault_in_stack();
        // fork() would copy our pages into the child's count: see above.
        // cppcheck-suppress vforkCalled
        probe->pid = vfork();
    }
    if (probe->pid == 0)
        become_probe(path, argv, environment, report, pipes, original);
    const int error = errno; // for the message, should pipe2() or fork() have failed
    if (probe->pid > 0)
        setpgid(probe->pid, probe->pid);
    close(pipes[0]);
    close(pipes[3]);
    close(pipes[5]);
    probe->input = pipes[1];
    probe->output = pipes[2];
    probe->errors = pipes[4];
    if (probe->pid < 0) {
        errno = error;
        return false;
    }
    // Without it (Linux before 5.3) the end is seen when both outputs end.
    probe->ended = static_cast<int>(syscall(SYS_pidfd_open, probe->pid, 0));
    return true;
}

} // namespace

bool start_probe(const char *path, char *const *argv, char *const *environment,
                 const char *tunables, const sigset_t *original, Probe *probe) {
    if (tunables == nullptr)
        return start_with(path, argv, environment, original, probe);
    char **made = environment_with(environment, tunables);
    if (made == nullptr)
        return false;
    const bool started = start_with(path, argv, made, original, probe);
    // The child has run its exec, or ended, before vfork() returns.
    const int error = errno;
    free_environment(made);
    errno = error;
    return started;
}

bool read_banners(Probe *probe, int count, pid_t *pids, int *found) {
    char chunk[chunk_size];
    const ssize_t got = read(probe->output, chunk, sizeof chunk);
    if (got <= 0) {
        close(probe->output);
        probe->output = -1;
        return false;
    }
    read_banner_text(&probe->banners, chunk, static_cast<size_t>(got), count, pids, found);
    if (*found == count)
        for (int at = 1; at < count; at++)
            if (pids[at] == probe->pid) {
                pids[at] = pids[0];
                pids[0] = probe->pid;
            }
    return true;
}

pid_t stranger(const Probe &probe, const pid_t *pids, int count) {
    for (int at = 0; at < count; at++) {
        bool again = false;
        for (int before = 0; before < at; before++)
            again = again || pids[before] == pids[at];
        // Its process group is its id: another process of it has the same.
        // One that is gone already is said to be gone, at its pause.
        const pid_t group = at == 0 ? probe.pid : getpgid(pids[at]);
        if (at == 0 ? pids[at] != probe.pid : again || (group != -1 && group != probe.pid))
            return pids[at];
    }
    return -1;
}

bool has_ended(const Probe &probe) {
    siginfo_t info{};
    // WNOWAIT: the probe is collected by collect().
    return waitid(P_PID, static_cast<id_t>(probe.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == probe.pid;
}

bool input_closed(const Probe &probe) {
    pollfd input = {probe.input, 0, 0};
    return poll(&input, 1, 0) == 1 && (input.revents & POLLERR) != 0;
}

// A probe that has closed its input must not end the report by SIGPIPE,
// which is left for standard output.
bool let_go_on(int input, int count) {
    sigset_t broken_pipe, before;
    sigemptyset(&broken_pipe);
    sigaddset(&broken_pipe, SIGPIPE);
    sigprocmask(SIG_BLOCK, &broken_pipe, &before);
    const bool written = write(input, "\n\n\n\n", static_cast<size_t>(count)) == count;
    if (!written && errno == EPIPE) {
        const timespec at_once = {};
        (void)sigtimedwait(&broken_pipe, nullptr, &at_once);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return written;
}

void drain_output(Probe *probe) {
    char chunk[chunk_size];
    if (read(probe->output, chunk, sizeof chunk) <= 0) {
        close(probe->output);
        probe->output = -1;
    }
}

int collect(Probe *probe) {
    // Waited for, but not yet collected, it holds its group's id: nothing
    // else may take it while the rest of the group is killed.
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(probe->pid), &info, WEXITED | WNOWAIT);
    kill(-probe->pid, SIGKILL);
    int status = 0;
    waitpid(probe->pid, &status, 0);
    probe->pid = -1;
    // What it wrote last; what it started may have held the pipe open.
    drain_errors(probe);
    end_error_text(&probe->told);
    return status;
}

void close_probe(Probe *probe) {
    const int fds[] = {probe->input, probe->output, probe->errors, probe->ended};
    for (const int fd : fds)
        if (fd >= 0)
            close(fd);
}

void kill_probe(const Probe &probe) {
    if (probe.pid <= 0)
        return;
    kill(-probe.pid, SIGKILL);
    kill(probe.pid, SIGKILL);
}

void reap_probe(const Probe &probe) {
    if (probe.pid > 0)
        waitpid(probe.pid, nullptr, 0);
}

int shell_status(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A page of our stack first touched by the child of vfork(), which runs on
// it until its exec, would count among the child's faults.
void fault_in_stack() {
    volatile char below[16384];
    for (size_t at = 0; at < sizeof below; at += 1024)
        below[at] = 0;
}
