/*
 * Forks programs under set conditions, collects what they print through pipes and how they end,
 * and adds the small file and /proc helpers that go with it. run() is launch() followed by
 * finish(), and await_output() may come between the two, since the text read so far stays in the
 * Running. All reading of those pipes goes through read_ready(), which sets a descriptor to -1
 * once it has closed it; the loops here take that value for the end of an output. Orphans are seen
 * by descendants_end_within() and end_descendants() only if adopt_descendants() was called before
 * they lost their parent.
 */
#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Seconds on a clock that a change of the date does not move, so limits hold; only the difference
// of two calls means anything.
double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void pause_briefly() {
    const timespec five_ms = {0, 5000000};
    nanosleep(&five_ms, nullptr);
}

// Runs in the child between fork() and execv(): the signal mask, a pending signal and SIG_IGN all
// outlast the exec, so the program begins with them.
static void apply(const Inherit &inherit) {
    if (inherit.block_alarm || inherit.pending_alarm) {
        sigset_t alarm_only;
        sigemptyset(&alarm_only);
        sigaddset(&alarm_only, SIGALRM);
        sigprocmask(SIG_BLOCK, &alarm_only, nullptr);
    }
    // SIGALRM has to be blocked by now: otherwise it would act at once, by default ending the
    // child, instead of staying pending.
    if (inherit.pending_alarm)
        raise(SIGALRM);
    for (const int signum : inherit.ignored)
        signal(signum, SIG_IGN);
    // putenv() keeps the pointer, not a copy, so the entries must live until execv() has taken the
    // environment over.
    for (const std::string &entry : inherit.environment)
        putenv(const_cast<char *>(entry.c_str()));
}

// Returns in the parent only. The child becomes the program or leaves by _exit(255), which skips
// the exit handlers and the unwritten output that fork() copied from the test.
pid_t spawn(const std::vector<std::string> &argv, const Inherit &inherit, int out_fd, int err_fd) {
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    // A plain loop reads better than std::transform here.
    for (const std::string &arg : argv)
        // cppcheck-suppress useStlAlgorithm
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    // Taken before argument 0 is replaced: the file that runs is still argv[0], and inherit.name
    // changes only what the program sees as its name.
    const char *path = args[0];
    if (!inherit.name.empty())
        args[0] = const_cast<char *>(inherit.name.c_str());
    const pid_t pid = fork();
    if (pid == -1)
        ADD_FAILURE() << "fork: " << strerror(errno);
    if (pid != 0)
        return pid;
    // A deadline kill of this group must never reach the test itself.
    setpgid(0, 0);
    // What the tests end by SIGQUIT leaves no core file behind, unless asked.
    rlimit core = {0, 0};
    // The soft limit goes up to the hard one, which needs no privilege; otherwise both become 0.
    if (inherit.core_files) {
        getrlimit(RLIMIT_CORE, &core);
        core.rlim_cur = core.rlim_max;
    }
    setrlimit(RLIMIT_CORE, &core);
    if (!inherit.directory.empty() && chdir(inherit.directory.c_str()) == -1)
        _exit(255);
    // The copies that dup2() makes do not carry close-on-exec, so launch()'s pipes reach the
    // program as descriptors 1 and 2 and no others.
    dup2(inherit.input >= 0 ? inherit.input : open("/dev/null", O_RDONLY), 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // Only the three standard descriptors, whatever the test runner left open.
    close_range(3, ~0U, 0);
    apply(inherit);
    execv(path, args.data());
    // Reached only when execv() failed. Descriptor 2 is err_fd by now, so the reason arrives with
    // the program's error output.
    perror(path);
    _exit(255);
}

// If there are no pipes, pid stays -1, which finish() takes for a program never started.
Running launch(const std::vector<std::string> &argv, const Inherit &inherit) {
    Running running;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) == -1 || pipe2(err, O_CLOEXEC) == -1) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return running;
    }
    running.start = now();
    running.pid = spawn(argv, inherit, out[1], err[1]);
    // The parent's write ends must be closed: while one is open its pipe never comes to an end,
    // and finish() would wait out its limit.
    close(out[1]);
    close(err[1]);
    running.out = out[0];
    running.err = err[0];
    return running;
}

// Reads at most one chunk of 4096 bytes from each descriptor a call, so callers loop until they
// have what they want.
void read_ready(const std::vector<std::pair<int *, std::string *>> &outputs, int ms) {
    std::vector<pollfd> fds;
    fds.reserve(outputs.size());
    // Entries of -1 are kept, as poll() ignores them, so that fds[i] and outputs[i] stay the same
    // output.
    for (const auto &[fd, text] : outputs)
        fds.push_back({*fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), ms) <= 0)
        return;
    for (size_t i = 0; i < fds.size(); i++) {
        // A hang-up or an error counts as well as data: the read() below then gives 0 or -1, and
        // the descriptor is closed.
        if (fds[i].fd < 0 || fds[i].revents == 0)
            continue;
        char chunk[4096];
        const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
        if (got > 0) {
            outputs[i].second->append(chunk, static_cast<size_t>(got));
        } else {
            close(fds[i].fd);
            *outputs[i].first = -1;
        }
    }
}

// The 10 ms also pace finish(): with both outputs closed poll() just waits them out, so the loop
// does not spin until the program ends.
static void read_outputs(Running &running) {
    read_ready({{&running.out, &running.outcome.out}, {&running.err, &running.outcome.err}}, 10);
}

// Text read by an earlier call counts too. Both outputs are read whichever is awaited, so that the
// other pipe cannot fill up and block the program. The limit runs from this call, and the wait
// ends early once both outputs have closed.
bool await_output(Running &running, std::string Outcome::*output, const std::string &text,
                  double limit) {
    const double start = now();
    while ((running.outcome.*output).find(text) == std::string::npos) {
        if ((running.out < 0 && running.err < 0) || now() - start > limit)
            return false;
        read_outputs(running);
    }
    return true;
}

// Done only when the program is reaped and both outputs have ended, so a child left behind that
// holds a pipe open keeps it waiting. The limit runs from launch(), time spent in await_output()
// included.
Outcome finish(Running &running, double limit) {
    if (running.pid <= 0) // never started: there is no group to end
        return running.outcome;
    bool ended = false;
    while (!ended || running.out >= 0 || running.err >= 0) {
        if (now() - running.start > limit) {
            // What kept it: the program itself, or whoever else holds its outputs.
            fprintf(stderr, "finish: gave up after %.0f s; %s, outputs %s\n", limit,
                    ended ? "it had ended" : "it still ran",
                    running.out >= 0 || running.err >= 0 ? "still open" : "closed");
            // The negative id means the whole group that spawn() made, so children still in it go
            // too.
            kill(-running.pid, SIGKILL);
            if (!ended)
                waitpid(running.pid, nullptr, 0);
            // Replaces a status already collected: a program that exited 0 but whose outputs
            // stayed open is still given up on.
            running.outcome.status = -1;
            running.outcome.seconds = now() - running.start;
            break;
        }
        if (!ended && waitpid(running.pid, &running.outcome.status, WNOHANG) == running.pid) {
            ended = true;
            running.outcome.seconds = now() - running.start;
        }
        read_outputs(running);
    }
    for (const int fd : {running.out, running.err})
        if (fd >= 0)
            close(fd);
    running.out = running.err = -1;
    return running.outcome;
}

Outcome run(const std::vector<std::string> &argv, const Inherit &inherit, double limit) {
    Running running = launch(argv, inherit);
    return finish(running, limit);
}

// Polls rather than blocks, so that the limit can be kept. The seconds run from this call, not
// from the start of pid; after false, pid is not reaped and may be awaited again.
bool await_end(pid_t pid, double limit, int *status, double *seconds) {
    const double start = now();
    while (waitpid(pid, status, WNOHANG) == 0) {
        if (now() - start > limit)
            return false;
        pause_briefly();
    }
    if (seconds != nullptr)
        *seconds = now() - start;
    return true;
}

void adopt_descendants() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

bool descendants_end_within(double limit) {
    const double start = now();
    for (;;) {
        // An id means one was reaped and the next is tried at once; 0 means that some still run;
        // -1 with ECHILD means that none is left.
        const pid_t reaped = waitpid(-1, nullptr, WNOHANG);
        if (reaped == -1 && errno == ECHILD)
            return true;
        if (reaped == 0 && now() - start > limit)
            return false;
        if (reaped == 0)
            pause_briefly();
    }
}

void end_descendants() {
    // The tests run on one thread, whose children these are, those adopted
    // too; a child killed may leave children of its own, adopted in turn.
    const std::string id = std::to_string(getpid());
    const std::string children =
        std::string("/proc/").append(id).append("/task/").append(id).append("/children");
    // The rounds are bounded, so a child that cannot be ended does not hang the tests.
    for (int round = 0; round < 100; round++) {
        bool any = false;
        for (const long child : numbers_in(slurp(children))) {
            kill(static_cast<pid_t>(child), SIGKILL);
            any = true;
        }
        // Reaping one counts as activity, since its own children may only now have been adopted; a
        // round must find nothing before this returns.
        while (waitpid(-1, nullptr, WNOHANG) > 0)
            any = true;
        if (!any)
            return;
        pause_briefly();
    }
}

// A file that cannot be opened reads as empty. It is read to its end, not by its size, which /proc
// gives as 0.
std::string slurp(const std::string &path) {
    std::string text;
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr)
        return text;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, got);
    fclose(file);
    return text;
}

std::string describe(int status) {
    if (status == -1)
        return "no status: given up on";
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// False for finish()'s -1 too, which does not decode as an exit.
bool exited(int status, int code) {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

pid_t pid_in(const std::string &banner) {
    if (banner.compare(0, 4, "pid ") != 0)
        return -1;
    return static_cast<pid_t>(strtol(banner.c_str() + 4, nullptr, 10));
}

// A sign is passed over like other text: "a-12 b3" gives 12 and 3.
std::vector<long> numbers_in(const std::string &text) {
    std::vector<long> numbers;
    const char *at = text.c_str();
    while (*at != '\0') {
        if (*at < '0' || *at > '9') {
            at++;
            continue;
        }
        char *end = nullptr;
        numbers.push_back(strtol(at, &end, 10));
        at = end;
    }
    return numbers;
}

static int remove_entry(const char *path, const struct stat * /*info*/, int /*kind*/,
                        FTW * /*where*/) {
    return remove(path);
}

// Depth first, since remove() takes a folder only when empty; links are not followed, so a link
// goes and its target stays.
void remove_tree(const std::string &path) {
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// mkdtemp() writes the name into the array. On failure path is empty, and the destructor then
// removes nothing.
Scratch::Scratch() {
    char name[] = "/tmp/runbound-test.XXXXXX";
    path = mkdtemp(name) != nullptr ? name : "";
}

Scratch::~Scratch() {
    if (!path.empty())
        remove_tree(path);
}

// scratch is declared before path, so its folder exists here. The part of built from its last
// slash on is appended; without a slash substr() would throw.
Library::Library(const std::string &built) : path(scratch.path + built.substr(built.rfind('/'))) {
    write_file(path, slurp(built), 0644);
}

std::string write_file(const std::string &path, const std::string &text, mode_t mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd == -1) {
        ADD_FAILURE() << "write_file: cannot open " << path << ": " << strerror(errno);
        return path;
    }
    // A short write counts as a failure too.
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        ADD_FAILURE() << "write_file: cannot write " << path;
    close(fd);
    if (chmod(path.c_str(), mode) == -1) // the mode open() gives is cut by the umask
        ADD_FAILURE() << "write_file: cannot chmod " << path;
    return path;
}

std::vector<std::string> needed_libraries(const std::string &program) {
    const Outcome outcome = run({"/usr/bin/readelf", "-d", program});
    EXPECT_TRUE(exited(outcome.status, 0)) << outcome.err;
    std::vector<std::string> needed;
    size_t at = 0;
    // A line ending in "(NEEDED) Shared library: [libc.so.6]" gives libc.so.6; the search resumes
    // at its closing bracket.
    while ((at = outcome.out.find("(NEEDED)", at)) != std::string::npos) {
        const size_t open = outcome.out.find('[', at), close = outcome.out.find(']', open);
        needed.push_back(outcome.out.substr(open + 1, close - open - 1));
        at = close;
    }
    return needed;
}
