#include "command.h"

#include "command_output.h"
#include "messages.h"
#include "protocol.h"
#include "session.h"
#include "signals.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// As a shell says it: "memkit: NAME: REASON".
bool refuse(const char *name, const char *reason, int code, int *status) {
    fprintf(stderr, "memkit: %s: %s\n", name, reason);
    *status = code;
    return false;
}

bool may_run(const char *path, struct stat *file) {
    return stat(path, file) == 0 && S_ISREG(file->st_mode) && access(path, X_OK) == 0;
}

} // namespace

bool find_command(const char *name, char *path, int *status) {
    struct stat file {};
    if (strchr(name, '/') != nullptr) {
        if (strlen(name) >= PATH_MAX)
            return refuse(name, strerror(ENAMETOOLONG), 126, status);
        if (stat(name, &file) != 0)
            return refuse(name, strerror(errno), errno == ENOENT ? 127 : 126, status);
        if (S_ISDIR(file.st_mode))
            return refuse(name, strerror(EISDIR), 126, status);
        if (access(name, X_OK) != 0)
            return refuse(name, strerror(errno), 126, status);
        memcpy(path, name, strlen(name) + 1);
        return true;
    }
    // A shell's own search path where PATH is not set; an empty entry is
    // the working folder.
    const char *search = getenv("PATH");
    if (search == nullptr)
        search = "/usr/local/bin:/usr/bin:/bin";
    bool denied = false;
    for (const char *entry = search; *name != '\0';) {
        const size_t length = strcspn(entry, ":");
        const int written = length == 0 ? snprintf(path, PATH_MAX, "%s", name)
                                        : snprintf(path, PATH_MAX, "%.*s/%s",
                                                   static_cast<int>(length), entry, name);
        if (written > 0 && written < PATH_MAX) {
            if (may_run(path, &file))
                return true;
            denied = denied || (stat(path, &file) == 0 && S_ISREG(file.st_mode));
        }
        if (entry[length] == '\0')
            break;
        entry += length + 1;
    }
    return denied ? refuse(name, strerror(EACCES), 126, status)
                  : refuse(name, "command not found", 127, status);
}

bool holds_banner(const char *path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat file {};
    if (fd < 0 || fstat(fd, &file) != 0 || file.st_size <= 0) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    const auto size = static_cast<size_t>(file.st_size);
    void *text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (text == MAP_FAILED)
        return false;
    const bool held = memmem(text, size, banner_last_line, sizeof banner_last_line - 1) != nullptr;
    munmap(text, size);
    return held;
}

namespace {

// The child of vfork(): a process group of its own, killed should memkit
// end, its input and output as the mode needs them.  Its calls go through
// syscall(), as a probe's do, up to the exec: the shell's status and reason
// if that fails.  Where memkit has the terminal in its foreground and the
// command takes its input, the command is given the terminal.
[[noreturn]] void become_command(const Command &command, char *const *script,
                                 char *const *environment, pid_t report, int input, int output,
                                 bool terminal, const sigset_t *original) {
    sigset_t all;
    sigfillset(&all);
    syscall(SYS_rt_sigprocmask, SIG_BLOCK, &all, nullptr, _NSIG / 8);
    syscall(SYS_setpgid, 0, 0);
    // The terminal's foreground, so that it may read the terminal; SIGTTOU,
    // blocked, does not stop the call.
    pid_t own = static_cast<pid_t>(syscall(SYS_getpid));
    if (terminal)
        syscall(SYS_ioctl, 0, TIOCSPGRP, &own);
    syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
    if (syscall(SYS_getppid) != report)
        _exit(1);
    if (input >= 0)
        syscall(SYS_dup3, input, 0, 0);
    syscall(SYS_dup3, output, 1, 0);
    // memkit ignores SIGXFSZ; a shell's command ends by it.  sigaction(),
    // which memkit has run, is on a page of ours already.
    if (!command.file_size_signal_ignored) {
        struct sigaction fatal {};
        fatal.sa_handler = SIG_DFL;
        sigaction(SIGXFSZ, &fatal, nullptr);
    }
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, original, nullptr, _NSIG / 8);
    syscall(SYS_execve, command.path, command.argv, environment);
    const int error = errno;
    if (error == ENOEXEC && script != nullptr)
        syscall(SYS_execve, "/bin/sh", script, environment);
    const char *parts[] = {"memkit: ", command.path, ": ", strerror(error), "\n"};
    for (const char *part : parts)
        (void)!write(2, part, strlen(part));
    _exit(error == ENOENT ? 127 : 126);
}

// Too large for a stack that ulimit -s keeps small: the tree's ids, and
// what the command's output has told of its banners.
struct Watch {
    pid_t pids[max_tree];
    Banners banners;
};

struct Running {
    pid_t pid = -1;
    bool terminal = false; // given the terminal, which memkit takes back at its end
    bool job = false;      // on its session's terminal, where the command's stops are memkit's
    int ended = -1;        // pidfd
    int input = -1;        // our end of its input, at its pauses
    int output = -1;       // our end of its output, at its pauses
    int unpassed = 0;      // errno of a part of that output that could not be passed on
};

// Not inlined, so that none of its caller's variables lives across the vfork().
[[gnu::noinline]] bool start(const Command &command, char *const *environment,
                             const sigset_t *original, Running *running) {
    int input[2] = {-1, -1}, output[2] = {-1, -1};
    const auto report = static_cast<pid_t>(syscall(SYS_getpid));
    const bool piped = command.mode == at_pauses;
    if (piped && (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0))
        return false;
    running->terminal = !piped && isatty(0) == 1 && tcgetpgrp(0) == getpgrp();
    // In the background too: the command that reads the terminal stops by SIGTTIN.
    running->job = !piped && isatty(0) == 1 && tcgetsid(0) == getsid(0);
    // A file that the kernel cannot run, without a #! line, a shell runs
    // by sh, its path first and then its arguments.
    int count = 0;
    while (command.argv[count] != nullptr)
        count++;
    auto **script = static_cast<char **>(calloc(static_cast<size_t>(count) + 2, sizeof(char *)));
    if (script != nullptr) {
        script[0] = const_cast<char *>("sh");
        script[1] = const_cast<char *>(command.path);
        for (int at = 1; at < count; at++)
            script[at + 1] = command.argv[at];
    }
    fault_in_stack();
    // cppcheck-suppress vforkCalled
    running->pid = vfork();
    if (running->pid == 0)
        become_command(command, script, environment, report, input[0],
                       piped ? output[1] : command.output_fd, running->terminal, original);
    const int error = errno;
    free(script);
    if (running->pid > 0)
        setpgid(running->pid, running->pid);
    const int theirs[] = {input[0], output[1]};
    for (const int fd : theirs)
        if (fd >= 0)
            close(fd);
    running->input = input[1];
    running->output = output[0];
    if (running->pid < 0) {
        errno = error;
        return false;
    }
    running->ended = static_cast<int>(syscall(SYS_pidfd_open, running->pid, 0));
    return true;
}

// SIGKILL to the command's group, to every process of its tree, and to what
// memkit was given of it, over and over until memkit has no child left
// but the command, collected last, whose wait status and usage it returns.
int end_tree(pid_t root, pid_t *pids, rusage *usage) {
    kill(-root, SIGKILL);
    kill(root, SIGKILL);
    siginfo_t info{};
    // Waited for but not collected, its id stays its group's.
    waitid(P_PID, static_cast<id_t>(root), &info, WEXITED | WNOWAIT);
    for (;;) {
        kill(-root, SIGKILL);
        const int count = tree_of(root, pids, max_tree);
        for (int at = 1; at < count; at++)
            kill(pids[at], SIGKILL);
        bool others = false;
        for (int at = 1; at < count; at++) {
            // Only memkit's own children are collected here; the rest are
            // the children of those, collected by them or handed to memkit.
            if (waitpid(pids[at], nullptr, WNOHANG) >= 0 || errno != ECHILD)
                others = true;
        }
        if (!others)
            break;
        const timespec moment = {0, 1000000};
        nanosleep(&moment, nullptr);
    }
    int status = 0;
    wait4(root, &status, 0, usage);
    return status;
}

long long monotonic_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// When the next sample is due, in ms, after one due at last that took
// took_us: interval after it, or, without one, the longer of the least
// interval and a hundred times what it took; never in the past.
long long next_after(long long interval_ms, long long last, long long took_us) {
    const long long now = monotonic_ms();
    long long after = interval_ms;
    if (after == 0) {
        after = took_us * interval_per_sample / 1000;
        if (after < least_interval_ms)
            after = least_interval_ms;
        return now + after;
    }
    return last + after > now ? last + after : now + after;
}

// The terminal's foreground to group, SIGTTOU blocked so that the call is
// made from the background.
void give_terminal(pid_t group) {
    sigset_t stop, before;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTTOU);
    sigprocmask(SIG_BLOCK, &stop, &before);
    tcsetpgrp(0, group);
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

// The command stopped: by ^Z where it has the terminal, by SIGTTIN where it
// reads it from the background, or by any stop signal.  As a shell does,
// memkit takes the terminal back and stops in turn by SIGTSTP; once
// continued, it gives the terminal to the command where it is the
// foreground, and continues it.  Where SIGTSTP does not stop memkit,
// ignored or its group orphaned, the command goes on at once.  Whether it
// was given the terminal.
bool stop_with(pid_t command) {
    if (tcgetpgrp(0) == command)
        give_terminal(getpgrp());
    kill(getpid(), SIGTSTP);
    const bool given = tcgetpgrp(0) == getpgrp();
    if (given)
        give_terminal(command);
    kill(-command, SIGCONT);
    return given;
}

long long ms_of(const timeval &time) {
    return static_cast<long long>(time.tv_sec) * 1000 + time.tv_usec / 1000;
}

bool keep_sample(CommandRun *run, const Sample &sample) {
    if (run->sample_count == run->sample_room) {
        const int room = run->sample_room == 0 ? 256 : run->sample_room * 2;
        auto *grown = static_cast<Sample *>(
            realloc(run->samples, static_cast<size_t>(room) * sizeof(Sample)));
        if (grown == nullptr)
            return false;
        run->samples = grown;
        run->sample_room = room;
    }
    run->samples[run->sample_count++] = sample;
    for (int figure = 0; figure < figure_count; figure++)
        if (sample.tree.figures[figure] > run->peak[figure])
            run->peak[figure] = sample.tree.figures[figure];
    if (sample.tree.processes > run->most_processes)
        run->most_processes = sample.tree.processes;
    if (sample.tree.vm_hwm_kb > run->vm_hwm_kb)
        run->vm_hwm_kb = sample.tree.vm_hwm_kb;
    return true;
}

// Measures the tree now, its ids found in pids, max_tree of them; false if there was no memory to
// keep it.  A tree that has ended meanwhile gives no sample.
bool take_sample(pid_t root, pid_t *pids, long long start_ms, const char *pause, CommandRun *run,
                 Output *output) {
    Sample sample{};
    sample.ms = monotonic_ms() - start_ms;
    const int count = tree_of(root, pids, max_tree);
    // Full, it may have held more than were found.
    run->crowded = run->crowded || count == max_tree;
    if (!measure_tree(pids, count, &sample.tree))
        return true;
    // The dynamic loader only warns when it cannot preload a library.
    if (!run->preloaded && run->allocator->library[0] != '\0') {
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/maps", root);
        FILE *maps = fopen(path, "re");
        run->preloaded = maps != nullptr && holds_library(maps, *run->allocator);
        if (maps != nullptr)
            fclose(maps);
    }
    sample.number = run->sample_count + 1;
    snprintf(sample.pause, sizeof sample.pause, "%s", pause);
    if (!keep_sample(run, sample))
        return false;
    print_sample(output, *run, sample);
    return true;
}

void take_broken_pipe() {
    sigset_t broken_pipe;
    sigemptyset(&broken_pipe);
    sigaddset(&broken_pipe, SIGPIPE);
    const timespec at_once = {};
    (void)sigtimedwait(&broken_pipe, nullptr, &at_once);
}

// Passes on to where the command's output goes what it wrote, and reads it
// for banners; false at its end.  A reader there that takes nothing keeps
// the rest only until an ending signal comes, which the caller takes.  The
// errno of a part that could not be written goes to *unpassed.
bool pass_output(int from, int to, int signals, Banners *banners, pid_t *paused, int room,
                 int *found, int *unpassed) {
    char chunk[4096];
    const ssize_t got = read(from, chunk, sizeof chunk);
    if (got <= 0)
        return false;
    for (ssize_t at = 0; at < got;) {
        pollfd ready[2] = {{to, POLLOUT, 0}, {signals, POLLIN, 0}};
        if (poll(ready, 2, -1) < 0 && errno != EINTR)
            break;
        if (ready[1].revents != 0)
            break;
        if (ready[0].revents == 0)
            continue;
        const ssize_t put = write(to, chunk + at, static_cast<size_t>(got - at));
        if (put <= 0) {
            *unpassed = put < 0 ? errno : EIO;
            // The SIGPIPE of a reader gone from our errors is no end of the report.
            if (*unpassed == EPIPE)
                take_broken_pipe();
            break;
        }
        at += put;
    }
    read_banner_text(banners, chunk, static_cast<size_t>(got), room, paused, found);
    return true;
}

// Keeps of the banners from had on those whose process is of the tree of
// root: one that names another would be awaited at a pause it never
// takes.  Returns how many are kept.
int own_banners(pid_t root, pid_t *pids, const char *path, int had, pid_t *paused, int found) {
    if (found == had)
        return found;
    const int count = tree_of(root, pids, max_tree);
    int kept = had;
    for (int at = had; at < found; at++) {
        bool ours = false;
        for (int of = 0; of < count && !ours; of++)
            ours = pids[of] == paused[at];
        if (ours)
            paused[kept++] = paused[at];
        else
            fprintf(stderr,
                    "memkit: %s named process %d in a banner, not one of its own: passed over\n",
                    path, paused[at]);
    }
    return kept;
}

// Whether every process announced waits at its pause, gone ones aside.
bool all_waiting(const pid_t *paused, int found) {
    for (int at = 0; at < found; at++)
        if (pausing(paused[at]) == not_yet)
            return false;
    return true;
}

void close_running(Running *running) {
    const int fds[] = {running->ended, running->input, running->output};
    for (const int fd : fds)
        if (fd >= 0)
            close(fd);
}

} // namespace

Ending run_command(const Command &command, char *const *environment, const sigset_t *original,
                   int signals, Output *output, CommandRun *run) {
    // Orphans of the command come to memkit, which can measure and end them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    rusage before{}, after{}, own{};
    getrusage(RUSAGE_CHILDREN, &before);
    auto *watch = static_cast<Watch *>(calloc(1, sizeof(Watch)));
    if (watch == nullptr) {
        fprintf(stderr, "memkit: no memory to watch %s\n", command.path);
        return {failed, 0};
    }
    Banners &banners = watch->banners;
    banners.announced = -1;
    Running running;
    if (!start(command, environment, original, &running)) {
        free(watch);
        fprintf(stderr, "memkit: cannot start %s: %s\n", command.path, strerror(errno));
        close_running(&running);
        return {failed, 0};
    }
    // SIGPIPE, from a reader of the report that has gone, would end memkit
    // with the command's descendants left running: it waits, blocked, until
    // they have all been ended.
    sigset_t broken_pipe, before_pipe;
    sigemptyset(&broken_pipe);
    sigaddset(&broken_pipe, SIGPIPE);
    sigprocmask(SIG_BLOCK, &broken_pipe, &before_pipe);
    const long long start_ms = monotonic_ms();
    long long next_sample = start_ms;
    constexpr int most_paused = 16;
    pid_t paused[most_paused];
    int found = 0;
    int pause_number = 0;
    Ending ending{finished, 0};
    while (ending.why == finished) {
        const long long now = monotonic_ms();
        if (command.mode == over_time && now >= next_sample) {
            const long long took_us = monotonic_us();
            if (!take_sample(running.pid, watch->pids, start_ms, "", run, output))
                ending = {failed, 0};
            run->sampling_us += monotonic_us() - took_us;
            next_sample = next_after(command.interval_ms, next_sample, monotonic_us() - took_us);
        }
        if (found > 0 && all_waiting(paused, found)) {
            char name[64];
            snprintf(name, sizeof name, "%s", banners.pause);
            if (name[0] == '\0')
                snprintf(name, sizeof name, "%d", pause_number + 1);
            pause_number++;
            const long long took_us = monotonic_us();
            if (!take_sample(running.pid, watch->pids, start_ms, name, run, output))
                ending = {failed, 0};
            run->sampling_us += monotonic_us() - took_us;
            for (int left = found; left > 0; left -= 4)
                let_go_on(running.input, left < 4 ? left : 4);
            found = 0;
        }
        pollfd ready[4] = {{signals, POLLIN, 0},
                           {waiting(*output) ? output->fd : -1, POLLOUT, 0},
                           {running.output, POLLIN, 0},
                           {running.ended, POLLIN, 0}};
        long long timeout = -1;
        if (found > 0)
            timeout = 1;
        else if (command.mode == over_time)
            timeout = next_sample > now ? next_sample - now : 0;
        // Its stop is seen by a look now and then: a pidfd tells only of its end.
        constexpr long long stop_look_ms = 100;
        if (running.job && (timeout < 0 || timeout > stop_look_ms))
            timeout = stop_look_ms;
        if (ending.why != finished) {
            fprintf(stderr, "memkit: no memory for the samples of %s\n", command.path);
            break;
        }
        if (poll(ready, 4, static_cast<int>(timeout)) < 0 && errno != EINTR) {
            fprintf(stderr, "memkit: cannot wait for the command: %s\n", strerror(errno));
            ending = {failed, 0};
            break;
        }
        const int signal = taken_signal(signals);
        if (signal != 0) {
            ending = {by_signal, signal};
            break;
        }
        if (ready[1].revents != 0 && !write_part(output)) {
            ending = {unwritten, 0};
            break;
        }
        const int had = found;
        const int unpassed = running.unpassed;
        if (ready[2].revents != 0 &&
            !pass_output(running.output, command.output_fd, signals, &banners, paused, most_paused,
                         &found, &running.unpassed)) {
            close(running.output);
            running.output = -1;
        }
        // Said once; not where our errors have no reader left.
        if (unpassed == 0 && running.unpassed != 0 && running.unpassed != EPIPE)
            fprintf(stderr, "memkit: cannot pass on the output of %s: %s\n", command.path,
                    strerror(running.unpassed));
        found = own_banners(running.pid, watch->pids, command.path, had, paused, found);
        siginfo_t stopped{};
        if (running.job &&
            waitid(P_PID, static_cast<id_t>(running.pid), &stopped, WSTOPPED | WNOHANG) == 0 &&
            stopped.si_pid == running.pid)
            running.terminal = stop_with(running.pid) || running.terminal;
        // Without a pidfd (Linux before 5.3) its end is seen by a look now and then.
        siginfo_t info{};
        if (ready[3].revents != 0 || (running.ended < 0 &&
                                      waitid(P_PID, static_cast<id_t>(running.pid), &info,
                                             WEXITED | WNOHANG | WNOWAIT) == 0 &&
                                      info.si_pid == running.pid))
            break;
    }
    const long long end_ms = monotonic_ms();
    const int status = end_tree(running.pid, watch->pids, &own);
    free(watch);
    close_running(&running);
    if (running.terminal && tcgetpgrp(0) == running.pid)
        give_terminal(getpgrp());
    sigprocmask(SIG_SETMASK, &before_pipe, nullptr);
    // A ^C or ^\ at the terminal reached the command alone: it ends memkit too.
    const bool from_terminal = running.terminal && ending.why == finished && WIFSIGNALED(status) &&
                               (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGQUIT);
    if (from_terminal)
        ending = {by_signal, WTERMSIG(status)};
    getrusage(RUSAGE_CHILDREN, &after);
    if (ending.why == by_signal && !from_terminal)
        fprintf(stderr, "memkit: %s came: %s (process %d) and its process group ended by SIGKILL\n",
                signal_name(ending.signal).text, command.path, running.pid);
    run->wall_ms = end_ms - start_ms;
    run->cpu_ms = ms_of(after.ru_utime) - ms_of(before.ru_utime) + ms_of(after.ru_stime) -
                  ms_of(before.ru_stime);
    run->minor_faults = after.ru_minflt - before.ru_minflt;
    run->major_faults = after.ru_majflt - before.ru_majflt;
    if (own.ru_maxrss > run->vm_hwm_kb)
        run->vm_hwm_kb = own.ru_maxrss;
    if (ending.why == finished && !run->preloaded && run->allocator->library[0] != '\0')
        fprintf(stderr,
                "memkit: %s was not seen to preload %s (a static program, or one that ended "
                "before a sample): its figures may be another allocator's\n",
                command.path, run->allocator->library);
    if (run->crowded)
        fprintf(stderr,
                "memkit: the tree of %s held %d processes or more: a sample measures %d of "
                "them, and its figures are theirs\n",
                command.path, max_tree, max_tree);
    run->status = shell_status(status);
    run->signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return ending;
}
