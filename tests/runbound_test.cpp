// runbound, run as a user would: real processes, pipes and signals.
#include "process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <iterator>
#include <ostream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string runbound = RUNBOUND;

// The command name is used as typed, so "../.." leads from /usr/bin to any file.
std::string reach(const std::string &absolute) {
    return "../.." + absolute;
}

std::vector<std::string> runner(std::vector<std::string> operands) {
    operands.insert(operands.begin(), runbound);
    return operands;
}

// The fixture that says "ready" once it runs; its argument picks how it
// takes SIGTERM.
std::vector<std::string> signalled(const std::string &limit, const std::string &how) {
    return runner({limit, reach(SIGNALLED), how});
}

const std::string signalled_path = "/usr/bin/" + reach(SIGNALLED) + "\n";

bool killed(int status) {
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The status a shell would report: 128 + n for a process killed by signal n.
int shell_status(int status) {
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True when nothing ended under us that was left for us to collect.
bool nothing_left_to_reap() {
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// The name of a process, from /proc/PID/comm; a zombie keeps its own.
std::string name_of(pid_t pid) {
    std::string name = slurp("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

// True when all that came to us is a runner's keeper, which outlives its
// runner by a moment and then ends within limit seconds; each is collected.
// A command that its runner left uncollected comes to us under its own name.
bool nothing_but_keepers_left(double limit) {
    const double start = now();
    for (;;) {
        siginfo_t ended = {};
        if (waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) == -1)
            return errno == ECHILD;
        if (ended.si_pid == 0) {
            if (now() - start > limit)
                return false;
            pause_briefly();
            continue;
        }
        const bool keeper = name_of(ended.si_pid) == "rb-keeper";
        waitpid(ended.si_pid, nullptr, 0);
        if (!keeper)
            return false;
    }
}

// Field n of /proc/PID/stat, counted from 1 as proc(5) does, for the
// numeric fields after the state (4 on); -1 when pid is gone.
long stat_field(pid_t pid, size_t n) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    if (end == std::string::npos || end + 2 >= stat.size())
        return -1;
    const std::vector<long> fields = numbers_in(stat.substr(end + 2));
    return n >= 4 && n - 4 < fields.size() ? fields[n - 4] : -1;
}

// The first child of parent, as the kernel lists them, that tells its end
// by SIGCHLD; 0 for none.  That leaves out the runner's keeper, which tells
// nothing (exit_signal, field 38, is 0).
pid_t child_of(pid_t parent) {
    const std::string id = std::to_string(parent);
    const std::vector<long> children =
        numbers_in(slurp("/proc/" + id + "/task/" + id + "/children"));
    const auto told = std::find_if(children.begin(), children.end(), [](long child) {
        return stat_field(static_cast<pid_t>(child), 38) == SIGCHLD;
    });
    return told == children.end() ? 0 : static_cast<pid_t>(*told);
}

// Waits up to limit seconds for parent to have a child; 0 if it has none.
pid_t await_child(pid_t parent, double limit) {
    const double start = now();
    pid_t child = 0;
    while ((child = child_of(parent)) == 0 && now() - start < limit)
        pause_briefly();
    return child;
}

// The state letter of /proc/PID/stat: R, S, T (stopped), Z...; '?' when gone.
char state_of(pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

// The parent of pid, from /proc/PID/stat; 0 when it is gone.
pid_t parent_of(pid_t pid) {
    const long parent = stat_field(pid, 4);
    return parent == -1 ? 0 : static_cast<pid_t>(parent);
}

bool await_state(pid_t pid, char state, double limit) {
    const double start = now();
    while (state_of(pid) != state) {
        if (now() - start > limit)
            return false;
        pause_briefly();
    }
    return true;
}

// Waits up to limit seconds for pid to end, collected or not.
bool await_gone(pid_t pid, double limit) {
    const double start = now();
    for (char state = state_of(pid); state != 'Z' && state != '?'; state = state_of(pid)) {
        if (now() - start > limit)
            return false;
        pause_briefly();
    }
    return true;
}

// Collects our child pid within limit seconds, as waitpid() gives its
// status, and tells whether it was ever seen stopped or continued on the
// way; a status of -1 if it still runs then, and it is killed.
int collect_watching_stops(pid_t pid, double limit, bool *stopped) {
    const double start = now();
    int status = -1;
    for (;;) {
        const pid_t got = waitpid(pid, &status, WNOHANG | WUNTRACED | WCONTINUED);
        if (got == pid && (WIFSTOPPED(status) || WIFCONTINUED(status)))
            *stopped = true;
        else if (got == pid || got == -1)
            return got == pid ? status : -1;
        if (now() - start > limit) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        pause_briefly();
    }
}

// The names in a folder.
std::vector<std::string> entries(const std::string &path) {
    std::vector<std::string> names;
    std::error_code error;
    const std::filesystem::directory_iterator folder(path, error);
    std::transform(begin(folder), end(folder), std::back_inserter(names),
                   [](const std::filesystem::directory_entry &entry) {
                       return entry.path().filename().string();
                   });
    return names;
}

// The runner with the spy preloaded, which reports on standard error each
// alarm count armed and whether a handler was there to take it.
// LD_PRELOAD splits at spaces, so the spy is reached through a link in a
// scratch folder whatever the build folder is called.  A mode, NAME=1,
// changes what else it does.
Inherit with_spy(const Scratch &scratch, const std::string &mode = "") {
    const std::string link = scratch.path + "/spy.so";
    EXPECT_EQ(symlink(SPY, link.c_str()), 0) << link;
    Inherit inherit;
    inherit.environment = {"LD_PRELOAD=" + link,
                           // A sanitized runner would refuse a library loaded before its own.
                           "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    if (!mode.empty())
        inherit.environment.push_back(mode);
    return inherit;
}

Inherit ignoring(int signum) {
    Inherit inherit;
    inherit.ignored = {signum};
    return inherit;
}

// --- operands -------------------------------------------------------------

TEST(Usage, TooFewOperandsPrintUsageWithTheInvocationName) {
    for (const std::vector<std::string> &operands :
         {std::vector<std::string>{}, std::vector<std::string>{"5"}}) {
        Inherit inherit;
        inherit.name = "my-runner";
        const Outcome outcome = run(runner(operands), inherit);
        EXPECT_EQ(outcome.out, "Usage : my-runner <nbsec> <com> [arg]");
        EXPECT_EQ(outcome.err, "");
        EXPECT_TRUE(exited(outcome.status, 1)) << describe(outcome.status);
        EXPECT_LT(outcome.seconds, 3.0);
    }
}

struct Composition {
    std::vector<std::string> operands;
    std::string argument;
};

void PrintTo(const Composition &c, std::ostream *os) {
    *os << c.operands.size() << " operands -> \"" << c.argument << '"';
}

class Compose : public testing::TestWithParam<Composition> {};

TEST_P(Compose, CommandGetsItsNameAsTypedAndOneJoinedArgument) {
    const std::string name = reach(SHOW_ARGS);
    std::vector<std::string> operands = {"1", name};
    operands.insert(operands.end(), GetParam().operands.begin(), GetParam().operands.end());
    const Outcome outcome = run(runner(operands));
    EXPECT_EQ(outcome.out,
              "/usr/bin/" + name + "\n2\n[" + name + "]\n[" + GetParam().argument + "]\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status);
}

INSTANTIATE_TEST_SUITE_P(Operands, Compose,
                         testing::Values(Composition{{"x", "y", "z"}, "xyz"},
                                         Composition{{"hi"}, "hi"}, Composition{{}, ""},
                                         Composition{{"a b", "", "c"}, "a bc"}));

struct Limit {
    std::vector<std::string> operands;
    std::string out;
    std::string err;
    int status;
};

void PrintTo(const Limit &l, std::ostream *os) {
    for (const std::string &operand : l.operands)
        *os << operand.size() << "-byte ";
    *os << "-> exit " << l.status;
}

class Limits : public testing::TestWithParam<Limit> {};

// Names and joined arguments over the buffers' room are refused before
// anything is printed or started; those that just fit go through whole.
TEST_P(Limits, OverLongOperandsAreRefusedUpFront) {
    const Outcome outcome = run(runner(GetParam().operands));
    EXPECT_EQ(outcome.out, GetParam().out);
    EXPECT_EQ(outcome.err, GetParam().err);
    EXPECT_TRUE(exited(outcome.status, GetParam().status)) << describe(outcome.status);
}

const std::string name_error = "runbound: command name too long (246 bytes at most)\n";
const std::string argument_error = "runbound: arguments too long (255 bytes at most in all)\n";
const std::string longest_name(246, 'n');

INSTANTIATE_TEST_SUITE_P(
    Buffers, Limits,
    testing::Values(
        Limit{{"0", longest_name},
              "/usr/bin/" + longest_name + "\n",
              "runbound: cannot run /usr/bin/" + longest_name + ": No such file or directory\n",
              127},
        Limit{{"0", std::string(247, 'n')}, "", name_error, 1},
        Limit{{"0", std::string(4000, 'n')}, "", name_error, 1},
        Limit{{"0", "true", std::string(255, 'a')}, "/usr/bin/true\n", "", 0},
        Limit{
            {"0", "true", std::string(128, 'a'), std::string(127, 'b')}, "/usr/bin/true\n", "", 0},
        Limit{{"0", "true", std::string(256, 'a')}, "", argument_error, 1},
        Limit{{"0", "true", std::string(200, 'a'), std::string(56, 'b')}, "", argument_error, 1},
        Limit{{"0", std::string(247, 'n'), std::string(300, 'a')}, "", name_error, 1}));

TEST(Limits, LongestNameAndArgumentReachTheCommandWhole) {
    // Pad the fixture's path with "/./" up to exactly 246 bytes.
    std::string name = reach(SHOW_ARGS);
    const size_t slash = name.rfind('/');
    while (name.size() + 2 <= 246)
        name.insert(slash, "/.");
    if (name.size() < 246)
        name.insert(slash, "/");
    ASSERT_EQ(name.size(), 246u);
    const std::string argument = std::string(100, 'x') + std::string(155, 'y');
    const Outcome outcome = run(runner({"1", name, std::string(100, 'x'), std::string(155, 'y')}));
    EXPECT_EQ(outcome.out, "/usr/bin/" + name + "\n2\n[" + name + "]\n[" + argument + "]\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status);
}

// --- seconds ---------------------------------------------------------------

struct Count {
    std::string operand;
    unsigned long alarm;
};

void PrintTo(const Count &c, std::ostream *os) {
    *os << '"' << c.operand << "\" -> " << c.alarm;
}

class Seconds : public testing::TestWithParam<Count> {};

// The preloaded spy reports the count the runner arms; once it has, the
// test ends the runner, whatever the count.
TEST_P(Seconds, OperandBecomesTheAlarmCount) {
    const Scratch scratch;
    Running running = launch(runner({GetParam().operand, "sleep", "30"}), with_spy(scratch));
    EXPECT_TRUE(await_output(running, &Outcome::err, "\n", 10));
    kill(-running.pid, SIGKILL);
    const Outcome outcome = finish(running);
    EXPECT_EQ(outcome.err, "alarm " + std::to_string(GetParam().alarm) + " handled\n");
    EXPECT_TRUE(descendants_end_within(2));
}

INSTANTIATE_TEST_SUITE_P(Conversion, Seconds,
                         testing::Values(Count{"1.9", 1}, Count{"2.9", 2}, Count{"0", 0},
                                         Count{"abc", 0}, Count{"", 0}, Count{"  3s", 3},
                                         Count{"2e1", 20}, Count{"0x10", 16}, Count{"-0.5", 0},
                                         Count{"-1", 4294967295}, Count{"2147483647.9", 2147483647},
                                         Count{"-2147483648.9", 2147483648},
                                         Count{"2147483648", 2147483648}, Count{"1e10", 2147483648},
                                         Count{"-1e300", 2147483648}, Count{"inf", 2147483648},
                                         Count{"-infinity", 2147483648}, Count{"nan", 2147483648}));

// Fractions are cut, other forms strtod reads are taken: both give 1 s.
TEST(Seconds, FractionalAndExponentLimitsKillAfterOneSecond) {
    for (const std::string limit : {"1.9", "0.1e1"}) {
        const Outcome outcome = run(runner({limit, "sleep", "10"}));
        EXPECT_TRUE(killed(outcome.status)) << limit << ": " << describe(outcome.status);
        EXPECT_EQ(outcome.err, "") << limit;
        EXPECT_GE(outcome.seconds, 1.0) << limit;
        EXPECT_LT(outcome.seconds, 3.0) << limit;
        EXPECT_TRUE(descendants_end_within(2));
    }
}

// A limit of zero arms nothing: the runner ends at once, the command runs on.
TEST(Seconds, ZeroLimitLeavesTheCommandUnsupervised) {
    for (const std::string limit : {"0", "abc"}) {
        const int null_fd = open("/dev/null", O_WRONLY);
        const pid_t pid = spawn(runner({limit, "sleep", "30"}), {}, null_fd, null_fd);
        close(null_fd);
        int status = 0;
        double seconds = 0;
        ASSERT_TRUE(await_end(pid, 3, &status, &seconds)) << limit;
        EXPECT_TRUE(exited(status, 0)) << limit << ": " << describe(status);
        EXPECT_LT(seconds, 0.5) << limit;
        EXPECT_FALSE(descendants_end_within(0.3)) << limit << ": the command should still run";
        kill(-pid, SIGKILL); // the command stayed in the runner's group
        EXPECT_TRUE(descendants_end_within(2));
    }
}

// --- the deadline ------------------------------------------------------------

TEST(Deadline, KillsTheCommandAndEverythingItStarted) {
    Scratch scratch;
    const std::string pids = scratch.path + "/pids";
    const Outcome outcome = run(runner({"1", reach(TREE), pids}));
    EXPECT_TRUE(killed(outcome.status)) << describe(outcome.status);
    EXPECT_GE(outcome.seconds, 1.0);
    EXPECT_LT(outcome.seconds, 3.0);
    EXPECT_EQ(outcome.out, "/usr/bin/" + reach(TREE) + "\n");
    EXPECT_EQ(outcome.err, "");
    const std::vector<long> tree = numbers_in(slurp(pids));
    ASSERT_EQ(tree.size(), 3u) << "the command did not start its children";
    // Whatever was left running would still be ours to reap.
    EXPECT_TRUE(descendants_end_within(2));
    for (const long pid : tree)
        EXPECT_EQ(kill(static_cast<pid_t>(pid), 0), -1) << pid << " survived";
}

// Whatever the command's own status, the runner's is 0.
TEST(Deadline, EarlyEndWaitsForTheLimitAndCollectsTheCommand) {
    for (const std::string command : {"true", "false"}) {
        const Outcome outcome = run(runner({"1", command}));
        EXPECT_TRUE(exited(outcome.status, 0)) << command << ": " << describe(outcome.status);
        EXPECT_GE(outcome.seconds, 1.0) << command;
        EXPECT_LT(outcome.seconds, 3.0) << command;
        EXPECT_EQ(outcome.out, "/usr/bin/" + command + "\n");
        EXPECT_EQ(outcome.err, "") << command;
        // An uncollected child would have come to us as a zombie, and a
        // keeper that outlived its runner for more than a moment as a live
        // child.
        EXPECT_TRUE(nothing_but_keepers_left(1)) << command;
    }
}

// Ending on its own after the deadline, the runner leaves what its command
// left in the group running, as it always has.
TEST(Deadline, WhatAnEndedCommandLeftRunsOn) {
    const Scratch scratch;
    const std::string pids = scratch.path + "/pids";
    const Outcome outcome = run(runner({"1", reach(LEAVES), pids}));
    EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status);
    EXPECT_GE(outcome.seconds, 1.0);
    const std::vector<long> left = numbers_in(slurp(pids));
    ASSERT_EQ(left.size(), 1u) << "the command did not start its sleep";
    const auto sleep = static_cast<pid_t>(left[0]);
    EXPECT_FALSE(await_gone(sleep, 0.5)) << "the sleep was killed";
    kill(sleep, SIGKILL);
    EXPECT_TRUE(descendants_end_within(2));
}

// Killed from outside while its deadline is armed, by SIGKILL or by a signal
// it does not pass on, the runner ends by that signal, and its group goes
// with it: the command and what it left there, running or ended.
struct KilledRunner {
    std::string what;
    int signum;
    std::string command; // a fixture that writes the pids it leaves in a file
};

void PrintTo(const KilledRunner &k, std::ostream *os) {
    *os << k.what;
}

class KilledFromOutside : public testing::TestWithParam<KilledRunner> {};

TEST_P(KilledFromOutside, GroupGoesWithTheRunner) {
    const Scratch scratch;
    const std::string pids = scratch.path + "/pids";
    Running running = launch(runner({"5", reach(GetParam().command), pids}));
    const double start = now();
    while (numbers_in(slurp(pids)).empty() && now() - start < 10)
        pause_briefly();
    const std::vector<long> left = numbers_in(slurp(pids));
    ASSERT_FALSE(left.empty()) << "the command wrote no pids";
    if (GetParam().command == LEAVES) // ended: the runner holds on alone
        while (child_of(running.pid) != 0 && now() - start < 10)
            pause_briefly();
    kill(running.pid, GetParam().signum);
    const Outcome outcome = finish(running);
    EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == GetParam().signum)
        << describe(outcome.status);
    EXPECT_LT(outcome.seconds, 4.0); // well before the deadline
    for (const long pid : left)
        EXPECT_TRUE(await_gone(static_cast<pid_t>(pid), 2)) << pid << " outlived the runner";
    EXPECT_TRUE(descendants_end_within(2));
}

INSTANTIATE_TEST_SUITE_P(
    Deadline, KilledFromOutside,
    testing::Values(KilledRunner{"Kill", SIGKILL, TREE}, KilledRunner{"User1", SIGUSR1, TREE},
                    KilledRunner{"User2", SIGUSR2, TREE}, KilledRunner{"Pipe", SIGPIPE, TREE},
                    KilledRunner{"KillAfterTheCommandEnded", SIGKILL, LEAVES},
                    KilledRunner{"User1AfterTheCommandEnded", SIGUSR1, LEAVES}),
    [](const testing::TestParamInfo<KilledRunner> &info) { return info.param.what; });

// Without job control a script shares its group with the commands it starts.
TEST(Deadline, SparesTheScriptThatStartedTheRunner) {
    const Outcome outcome =
        run({"/bin/sh", "-c", "\"$0\" 1 sleep 10; echo \"runner: $?\"; kill -0 $$ && echo alive",
             runbound});
    EXPECT_EQ(outcome.out, "/usr/bin/sleep\nrunner: 137\nalive\n");
    EXPECT_EQ(outcome.err, "Killed\n"); // the shell's own word for it
    EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status);
    EXPECT_TRUE(descendants_end_within(2));
}

// The deadline holds whatever the runner inherits, whatever the command
// does with a signal passed on, and whatever group the command moves to.
struct Holding {
    std::string what;
    std::vector<std::string> argv;
    Inherit inherit;
    int signum = 0; // sent to the runner once the command says "ready"
};

void PrintTo(const Holding &h, std::ostream *os) {
    *os << h.what;
}

class Holds : public testing::TestWithParam<Holding> {};

TEST_P(Holds, DeadlineKillsTheCommandAndTheRunner) {
    Running running = launch(GetParam().argv, GetParam().inherit);
    if (GetParam().signum != 0) {
        ASSERT_TRUE(await_output(running, &Outcome::out, "ready\n", 10));
        kill(running.pid, GetParam().signum);
    }
    const Outcome outcome = finish(running);
    EXPECT_TRUE(killed(outcome.status)) << describe(outcome.status);
    EXPECT_EQ(outcome.err, "");
    EXPECT_GE(outcome.seconds, 1.0);
    EXPECT_LT(outcome.seconds, 3.0);
    EXPECT_TRUE(descendants_end_within(2)) << "the command outlived the deadline";
}

Inherit with(bool Inherit::*flag) {
    Inherit inherit;
    inherit.*flag = true;
    return inherit;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Holds,
    testing::Values(
        Holding{"AlarmBlocked", runner({"1", "sleep", "10"}), with(&Inherit::block_alarm)},
        Holding{"AlarmPending", runner({"1", "sleep", "10"}), with(&Inherit::pending_alarm)},
        Holding{"AlarmIgnored", runner({"1", "sleep", "10"}), ignoring(SIGALRM)},
        Holding{"ChildIgnored", runner({"1", "sleep", "10"}), ignoring(SIGCHLD)},
        // The shell's own child ends before the deadline, a zombie the runner inherits.
        Holding{
            "EndedChild", {"/bin/sh", "-c", "sleep 0.2 & exec \"$0\" 1 sleep 10", runbound}, {}},
        Holding{"CommandIgnoresTerminate", signalled("1", "deaf"), {}, SIGTERM},
        // A background job of a script gets SIGINT ignored, and keeps it so.
        Holding{"InterruptInheritedIgnored", signalled("1", "plain"), ignoring(SIGINT), SIGINT},
        Holding{"OwnGroup", runner({"1", reach(OWN_GROUP)}), {}},
        // The inner runner leads a group of its own.
        Holding{"NestedRunner", runner({"1", reach(NESTED), runbound}), {}}),
    [](const testing::TestParamInfo<Holding> &info) { return info.param.what; });

// The deadline as the spy left it for the command, which says it on the
// first line of output: "deadline N", N on CLOCK_MONOTONIC in nanoseconds,
// in seconds as now() gives them; 0 when there is none.
double deadline_in(const std::string &output) {
    const size_t at = output.find("deadline ");
    if (at == std::string::npos)
        return 0;
    return static_cast<double>(strtoll(output.c_str() + at + 9, nullptr, 10)) / 1e9;
}

// How long past its deadline, at most, a runner may take to end, stopped or
// not: a few ms of the keeper's, and the time to be scheduled.
constexpr double past_deadline = 0.3;

// SIGSTOP sent to the runner in a tight loop, in bursts of 1 to 10 ms across
// its deadline: whatever continue a stop discards, the next comes, and the
// deadline kills the command and the runner a moment after the burst.
TEST(Deadline, StopBurstsAcrossItHoldNoRunnerPastIt) {
    const Scratch scratch;
    constexpr size_t runs = 10;
    const Inherit spied = with_spy(scratch);
    std::vector<Running> runners;
    std::vector<double> deadlines;
    runners.reserve(runs);
    for (size_t i = 0; i < runs; i++)
        runners.push_back(launch(runner({"2", reach(LATE_STOP)}), spied));
    for (Running &running : runners) {
        EXPECT_TRUE(await_output(running, &Outcome::out, "ready\n", 10)) << running.outcome.out;
        deadlines.push_back(deadline_in(running.outcome.out));
    }
    // Burst i lasts i + 1 ms, half of it before the deadline.
    const auto in_burst = [&deadlines](size_t i, double t) {
        const double half = static_cast<double>(i + 1) * 0.0005;
        return deadlines[i] != 0 && t >= deadlines[i] - half && t < deadlines[i] + half;
    };
    const double last = *std::max_element(deadlines.begin(), deadlines.end()) + 0.006;
    while (now() < last)
        for (size_t i = 0; i < runs; i++)
            if (in_burst(i, now()))
                kill(runners[i].pid, SIGSTOP);
    for (size_t i = 0; i < runs; i++) {
        // The limit counts from the start: a moment past the deadline.
        const double limit = std::max(deadlines[i] - runners[i].start, 0.0) + past_deadline;
        const Outcome outcome = finish(runners[i], limit);
        EXPECT_TRUE(killed(outcome.status))
            << (i + 1) << " ms burst: " << describe(outcome.status) << " (-1: still stopped)";
    }
    EXPECT_TRUE(descendants_end_within(2));
}

// With its wait failing, the runner says so and holds to its deadline alone,
// without taking a whole processor: it kills a command that still runs
// then, and ends with status 1 if nothing does.
struct Unwatched {
    std::string what;
    std::string name; // the command, in /usr/bin
    bool killed;
};

void PrintTo(const Unwatched &u, std::ostream *os) {
    *os << u.what;
}

class FailedWait : public testing::TestWithParam<Unwatched> {};

TEST_P(FailedWait, DeadlineStillHolds) {
    const Scratch scratch;
    rusage before = {};
    getrusage(RUSAGE_CHILDREN, &before);
    Running running =
        launch(runner({"1", GetParam().name, "10"}), with_spy(scratch, "SPY_PPOLL_FAILS=1"));
    const Outcome outcome = finish(running);
    rusage after = {};
    getrusage(RUSAGE_CHILDREN, &after);
    if (GetParam().killed)
        EXPECT_TRUE(killed(outcome.status)) << describe(outcome.status);
    else
        EXPECT_TRUE(exited(outcome.status, 1)) << describe(outcome.status);
    EXPECT_EQ(outcome.err, "alarm 1 handled\nrunbound: cannot watch /usr/bin/" + GetParam().name +
                               ": ppoll: Cannot allocate memory\n");
    EXPECT_GE(outcome.seconds, 1.0);
    EXPECT_LT(outcome.seconds, 3.0);
    const auto seconds = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    const double cpu = seconds(after.ru_utime) + seconds(after.ru_stime) -
                       seconds(before.ru_utime) - seconds(before.ru_stime);
    EXPECT_LT(cpu, 0.5) << "the runner spun";
    EXPECT_TRUE(descendants_end_within(2));
}

INSTANTIATE_TEST_SUITE_P(Deadline, FailedWait,
                         testing::Values(Unwatched{"CommandRuns", "sleep", true},
                                         Unwatched{"CommandEnded", "true", false}),
                         [](const testing::TestParamInfo<Unwatched> &info) {
                             return info.param.what;
                         });

// Half the commands outlive the limit, half end early; all start together.
TEST(Load, AHundredRunnersAtOnceEachEndRight) {
    constexpr size_t count = 100;
    const int null_fd = open("/dev/null", O_WRONLY);
    std::vector<pid_t> pids;
    std::vector<double> started;
    pids.reserve(count);
    started.reserve(count);
    for (size_t i = 0; i < count; i++) {
        started.push_back(now());
        const bool outlives = i % 2 == 0;
        pids.push_back(spawn(outlives ? runner({"1", "sleep", "30"}) : runner({"1", "true"}), {},
                             null_fd, null_fd));
        ASSERT_GT(pids.back(), 0);
    }
    close(null_fd);
    std::vector<int> statuses(count, -1);
    std::vector<double> seconds(count, 0);
    size_t running = count;
    while (running > 0 && now() - started[0] < 20) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid == 0)
            pause_briefly();
        // Anything else that ends here is a command whose runner is gone.
        for (size_t i = 0; pid > 0 && i < count; i++) {
            if (pids[i] == pid) {
                statuses[i] = status;
                seconds[i] = now() - started[i];
                running--;
            }
        }
    }
    ASSERT_EQ(running, 0u);
    for (size_t i = 0; i < count; i++) {
        if (i % 2 == 0)
            EXPECT_TRUE(killed(statuses[i])) << i << ": " << describe(statuses[i]);
        else
            EXPECT_TRUE(exited(statuses[i], 0)) << i << ": " << describe(statuses[i]);
        EXPECT_GE(seconds[i], 1.0) << i;
        EXPECT_LT(seconds[i], 4.0) << i;
    }
    EXPECT_TRUE(descendants_end_within(3)) << "a command outlived its runner";
    EXPECT_TRUE(nothing_left_to_reap());
}

// --- starting the command ----------------------------------------------------

TEST(Start, HandlerIsInPlaceWhenTheAlarmIsArmed) {
    const Scratch scratch;
    const Outcome outcome = run(runner({"1", "true"}), with_spy(scratch));
    EXPECT_EQ(outcome.err, "alarm 1 handled\n");
    EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status);
}

// A command that fails to start may have ended before the runner has
// reached its loop; the spy holds the runner there until it has.
TEST(Start, FailureIsReportedAtOnceWhenTheCommandEndedFirst) {
    const Scratch scratch;
    const Outcome outcome =
        run(runner({"5", "no-such-command"}), with_spy(scratch, "SPY_LATE_LOOP=1"));
    EXPECT_TRUE(exited(outcome.status, 127)) << describe(outcome.status);
    EXPECT_LT(outcome.seconds, 3.0); // well before its deadline of 5 s
    EXPECT_EQ(outcome.err, "alarm 5 handled\nrunbound: cannot run /usr/bin/no-such-command: "
                           "No such file or directory\n");
}

// The deadline may interrupt the runner's wait before it has seen the end
// of a command that failed to start, as the spy makes it here: the
// deadline collects the command, and the report is read then, and said.
TEST(Start, FailureIsReportedWhenTheDeadlineCameFirst) {
    const Scratch scratch;
    const Outcome outcome =
        run(runner({"1", "no-such-command"}), with_spy(scratch, "SPY_LOOP_AT_DEADLINE=1"));
    EXPECT_TRUE(exited(outcome.status, 127)) << describe(outcome.status);
    EXPECT_GE(outcome.seconds, 1.0);
    EXPECT_EQ(outcome.err, "alarm 1 handled\nrunbound: cannot run /usr/bin/no-such-command: "
                           "No such file or directory\n");
}

// A small stack, as under `ulimit -s 64`, is room enough for the runner.
TEST(Start, SmallStackIsEnough) {
    const Outcome outcome = run({"/usr/bin/prlimit", "--stack=65536", runbound, "1", "true"});
    EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status);
    EXPECT_EQ(outcome.out, "/usr/bin/true\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(nothing_but_keepers_left(1));
}

struct Failure {
    std::string what;
    // The command name to give, made in the scratch folder.
    std::string (*name)(const std::string &scratch);
    std::string reason;
    int status;
};

void PrintTo(const Failure &f, std::ostream *os) {
    *os << f.what;
}

class Unstartable : public testing::TestWithParam<Failure> {};

TEST_P(Unstartable, FailureToStartIsReportedAtOnce) {
    const Scratch scratch;
    const std::string name = GetParam().name(scratch.path);
    const std::string path = "/usr/bin/" + name;
    const Outcome outcome = run(runner({"5", name, "arg"}));
    EXPECT_EQ(outcome.out, path + "\n");
    EXPECT_EQ(outcome.err, "runbound: cannot run " + path + ": " + GetParam().reason + "\n");
    EXPECT_TRUE(exited(outcome.status, GetParam().status)) << describe(outcome.status);
    EXPECT_LT(outcome.seconds, 3.0); // well before its deadline of 5 s
    EXPECT_TRUE(nothing_but_keepers_left(1));
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, Unstartable,
    testing::Values(Failure{"Missing",
                            [](const std::string &) { return std::string("no-such-command"); },
                            "No such file or directory", 127},
                    Failure{"Directory", [](const std::string &scratch) { return reach(scratch); },
                            "Permission denied", 126},
                    Failure{"NotExecutable",
                            [](const std::string &scratch) {
                                return reach(write_file(scratch + "/script", "#!/bin/sh\n", 0644));
                            },
                            "Permission denied", 126},
                    Failure{"NotAProgram",
                            [](const std::string &scratch) {
                                return reach(
                                    write_file(scratch + "/junk", "not a program\n", 0755));
                            },
                            "Exec format error", 126}),
    [](const testing::TestParamInfo<Failure> &info) { return info.param.what; });

// Calls that fail before the command can start: the runner says which and
// why, after the path, and ends with status 1.
struct Refusal {
    std::string what;
    std::vector<std::string> before; // what starts the runner, with its limits
    std::string reason;
};

void PrintTo(const Refusal &r, std::ostream *os) {
    *os << r.what;
}

class Refused : public testing::TestWithParam<Refusal> {};

TEST_P(Refused, FailureBeforeTheStartIsExplained) {
    if (GetParam().before.front() == "/usr/bin/setpriv" && geteuid() != 0)
        GTEST_SKIP() << "only root can run the runner as another user";
    // A copy that any user can run, wherever the build is.
    const Scratch scratch;
    ASSERT_EQ(chmod(scratch.path.c_str(), 0755), 0);
    const std::string copy = write_file(scratch.path + "/runbound", slurp(runbound), 0755);
    std::vector<std::string> argv = GetParam().before;
    argv.insert(argv.end(), {copy, "1", "true"});
    // A sanitized runner's leak check at its exit needs a process of its
    // own, which the process limit refuses it.
    Inherit inherit;
    inherit.environment = {"ASAN_OPTIONS=detect_leaks=0"};
    const Outcome outcome = run(argv, inherit);
    EXPECT_EQ(outcome.out, "/usr/bin/true\n");
    EXPECT_EQ(outcome.err, "runbound: cannot run /usr/bin/true: " + GetParam().reason + "\n");
    EXPECT_TRUE(exited(outcome.status, 1)) << describe(outcome.status);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, Refused,
    testing::Values(
        // Root has no process limit; nobody, with one process at most, cannot
        // start the keeper, and with two, not the command.  The limit counts
        // every process of the user, so the second row takes a user of its
        // own, which no other test runs as at the same time.
        Refusal{"Clone",
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                 "/usr/bin/prlimit", "--nproc=1"},
                "clone: Resource temporarily unavailable"},
        Refusal{"Fork",
                {"/usr/bin/setpriv", "--reuid=65532", "--regid=65532", "--clear-groups",
                 "/usr/bin/prlimit", "--nproc=2"},
                "fork: Resource temporarily unavailable"},
        // Descriptors: the standard three and the signalfd, then the
        // keeper's socket pair and its pidfd of the runner, then the
        // command's two pipes, while the keeper's end of the pair and the
        // pidfd are closed again.
        Refusal{
            "SocketPair", {"/usr/bin/prlimit", "--nofile=5"}, "socketpair: Too many open files"},
        Refusal{"PidfdOpen", {"/usr/bin/prlimit", "--nofile=6"}, "pidfd_open: Too many open files"},
        Refusal{"Pipe", {"/usr/bin/prlimit", "--nofile=8"}, "pipe: Too many open files"}),
    [](const testing::TestParamInfo<Refusal> &info) { return info.param.what; });

// --- signals ----------------------------------------------------------------

struct Passing {
    std::string what;
    int signum;
    std::vector<std::string> argv;
    std::string out; // all the runner's output, once the command is ready
    int ending;      // the command's, and so the runner's, as a shell says it
    Inherit inherit;
};

void PrintTo(const Passing &p, std::ostream *os) {
    *os << p.what;
}

// Each signal passed on, with a command that it ends, and with one that
// takes it and exits 0 or 3.
std::vector<Passing> passings() {
    const std::string ends_path = "/usr/bin/" + reach(ENDS) + "\n";
    const std::pair<const char *, int> signals[] = {
        {"Hangup", SIGHUP}, {"Interrupt", SIGINT}, {"Quit", SIGQUIT}, {"Terminate", SIGTERM}};
    std::vector<Passing> cases;
    for (const auto &[name, signum] : signals) {
        cases.push_back({std::string(name) + "EndsIt",
                         signum,
                         runner({"10", reach(ENDS)}),
                         ends_path + "ready\n",
                         128 + signum,
                         {}});
        cases.push_back({std::string(name) + "HandledExit0",
                         signum,
                         runner({"10", reach(ENDS), "0"}),
                         ends_path + "ready\n",
                         0,
                         {}});
        cases.push_back({std::string(name) + "HandledExit3",
                         signum,
                         runner({"10", reach(ENDS), "3"}),
                         ends_path + "ready\n",
                         3,
                         {}});
    }
    // No SIGCHLD would tell the runner that the command has ended.
    cases.push_back({"TerminateWithChildIgnored", SIGTERM, signalled("10", "plain"),
                     signalled_path + "ready\n", 128 + SIGTERM, ignoring(SIGCHLD)});
    // Out of the group's reach: the signal goes to the command itself.
    cases.push_back({"TerminateOwnGroup",
                     SIGTERM,
                     runner({"10", reach(OWN_GROUP)}),
                     "/usr/bin/" + reach(OWN_GROUP) + "\nready\n",
                     128 + SIGTERM,
                     {}});
    cases.push_back({"TerminateNestedRunner",
                     SIGTERM,
                     runner({"10", reach(NESTED), runbound}),
                     "/usr/bin/" + reach(NESTED) + "\n/usr/bin/sleep\n",
                     128 + SIGTERM,
                     {}});
    return cases;
}

class PassedOn : public testing::TestWithParam<Passing> {};

// The signal reaches the command; once it has ended, the runner ends as it
// did, long before its deadline: by the same signal, or with its status.
TEST_P(PassedOn, RunnerEndsAsTheCommandDid) {
    Running running = launch(GetParam().argv, GetParam().inherit);
    ASSERT_TRUE(await_output(running, &Outcome::out, GetParam().out, 10));
    kill(running.pid, GetParam().signum);
    const Outcome outcome = finish(running);
    if (GetParam().ending > 128)
        EXPECT_TRUE(WIFSIGNALED(outcome.status) &&
                    WTERMSIG(outcome.status) == GetParam().ending - 128)
            << describe(outcome.status);
    else
        EXPECT_TRUE(exited(outcome.status, GetParam().ending)) << describe(outcome.status);
    EXPECT_LT(outcome.seconds, 5.0);
    EXPECT_EQ(outcome.out, GetParam().out);
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(descendants_end_within(2)) << "the command outlived the runner";
}

INSTANTIATE_TEST_SUITE_P(Termination, PassedOn, testing::ValuesIn(passings()),
                         [](const testing::TestParamInfo<Passing> &info) {
                             return info.param.what;
                         });

TEST(PassedOn, RunnerWaitsForTheCommandToCleanUp) {
    Running running = launch(signalled("10", "clean"));
    ASSERT_TRUE(await_output(running, &Outcome::out, "ready\n", 10));
    kill(running.pid, SIGTERM);
    const Outcome outcome = finish(running);
    EXPECT_TRUE(exited(outcome.status, 3)) << describe(outcome.status);
    // A runner gone at once would have taken the command with it mid-way.
    EXPECT_EQ(outcome.out, signalled_path + "ready\ncleaned\n");
    EXPECT_TRUE(descendants_end_within(2));
}

// Where the limits allow a core file, the command's SIGQUIT ends the runner
// without one of its own: a scratch working folder stays empty.
TEST(PassedOn, QuitLeavesNoCoreOfTheRunner) {
    const std::string pattern = slurp("/proc/sys/kernel/core_pattern");
    rlimit core = {};
    getrlimit(RLIMIT_CORE, &core);
    if (core.rlim_max == 0)
        GTEST_SKIP() << "the hard limit on core files is 0 here";
    if (pattern.empty() || pattern[0] == '|' || pattern[0] == '/')
        GTEST_SKIP() << "core files do not go to the working folder here: " << pattern;
    const Scratch scratch;
    Inherit inherit;
    inherit.core_files = true;
    inherit.directory = scratch.path;
    Running running = launch(runner({"10", reach(ENDS)}), inherit); // it makes no core itself
    ASSERT_TRUE(await_output(running, &Outcome::out, "ready\n", 10));
    kill(running.pid, SIGQUIT);
    const Outcome outcome = finish(running);
    EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == SIGQUIT)
        << describe(outcome.status);
    EXPECT_FALSE(WIFSIGNALED(outcome.status) && WCOREDUMP(outcome.status));
    EXPECT_EQ(entries(scratch.path), std::vector<std::string>{});
    EXPECT_TRUE(descendants_end_within(2));
}

// A stop sent to the runner goes to its command.  Away from a terminal the
// runner never stops itself; it continues the command when it is
// continued, and a stop is no reason to end.
TEST(Stop, SentToTheRunnerStopsTheCommandAlone) {
    Running running = launch(runner({"10", reach(STOPS)}));
    ASSERT_TRUE(await_output(running, &Outcome::out, "ready\n", 10));
    const pid_t command = await_child(running.pid, 10);
    ASSERT_GT(command, 0);
    kill(running.pid, SIGTSTP);
    EXPECT_TRUE(await_state(command, 'T', 10)) << "the command did not stop";
    EXPECT_NE(state_of(running.pid), 'T') << "the runner stopped";
    kill(running.pid, SIGCONT);
    EXPECT_TRUE(await_output(running, &Outcome::out, "continued\n", 10));
    EXPECT_NE(state_of(running.pid), 'Z') << "the runner ended";
    kill(running.pid, SIGTERM);
    const Outcome outcome = finish(running);
    EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == SIGTERM)
        << describe(outcome.status);
    EXPECT_TRUE(descendants_end_within(2));
}

// A runner stopped from outside, and never continued, still keeps its
// deadline, and its status means what it always does.
struct StoppedRunner {
    std::string what;
    std::string how; // late_stop's argument
    bool killed;     // by the deadline; else it ends 0
};

void PrintTo(const StoppedRunner &s, std::ostream *os) {
    *os << s.what;
}

class StoppedFromOutside : public testing::TestWithParam<StoppedRunner> {};

TEST_P(StoppedFromOutside, RunnerKeepsItsDeadline) {
    const Scratch scratch;
    Running running = launch(runner({"1", reach(LATE_STOP), GetParam().how}), with_spy(scratch));
    // The command's word: its deadline is armed.
    ASSERT_TRUE(await_output(running, &Outcome::out, "ready\n", 10));
    const double deadline = deadline_in(running.outcome.out);
    ASSERT_GT(deadline, 0.0) << running.outcome.out;
    kill(running.pid, SIGSTOP);
    EXPECT_TRUE(await_state(running.pid, 'T', 10)) << "the runner did not stop";
    const Outcome outcome = finish(running, deadline - running.start + past_deadline);
    if (GetParam().killed)
        EXPECT_TRUE(killed(outcome.status)) << describe(outcome.status);
    else
        EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status);
    EXPECT_GE(running.start + outcome.seconds, deadline);
    EXPECT_TRUE(descendants_end_within(2)) << "the command outlived the deadline";
}

INSTANTIATE_TEST_SUITE_P(
    Stop, StoppedFromOutside,
    testing::Values(StoppedRunner{"CommandRuns", "", true},
                    StoppedRunner{"CommandEndedWhileItWasStopped", "exit", false}),
    [](const testing::TestParamInfo<StoppedRunner> &info) { return info.param.what; });

// --- commands that leave the group ---------------------------------------------

// The tie ends a command that has left the group, once the runner is
// killed from outside where it cannot act.
TEST(Escapes, CommandEndsWithARunnerKilledFromOutside) {
    Running running = launch(runner({"30", reach(OWN_GROUP)}));
    ASSERT_TRUE(await_output(running, &Outcome::out, "ready\n", 10));
    const pid_t command = await_child(running.pid, 10);
    ASSERT_GT(command, 0);
    kill(running.pid, SIGKILL);
    finish(running);
    // By the time the runner is collected, its orphan is ours to collect.
    int status = -1;
    ASSERT_TRUE(await_end(command, 5, &status, nullptr)) << "the command outlived the runner";
    EXPECT_TRUE(killed(status)) << describe(status);
    EXPECT_TRUE(descendants_end_within(2));
}

// --- the keeper ------------------------------------------------------------------

// The runner's keeper: its child that tells nothing of its end (exit_signal,
// field 38, is 0); 0 for none.
pid_t keeper_of(pid_t runner) {
    const std::string id = std::to_string(runner);
    const std::vector<long> children =
        numbers_in(slurp("/proc/" + id + "/task/" + id + "/children"));
    const auto keeper = std::find_if(children.begin(), children.end(), [](long child) {
        return stat_field(static_cast<pid_t>(child), 38) == 0;
    });
    return keeper == children.end() ? 0 : static_cast<pid_t>(*keeper);
}

// The runner's keeper once it has named itself, which it does when it first
// runs, its mask set and its descriptors closed: under load, after the
// command has started.  0 for none.
pid_t named_keeper_of(pid_t runner) {
    const pid_t keeper = keeper_of(runner);
    const double start = now();
    while (keeper > 0 && name_of(keeper) != "rb-keeper" && now() - start < 10)
        pause_briefly();
    return keeper;
}

// The numbers of the tree fixture's three processes, once all of them run.
std::vector<long> tree_started(const std::string &pids) {
    const double start = now();
    while (numbers_in(slurp(pids)).size() < 3 && now() - start < 10)
        pause_briefly();
    return numbers_in(slurp(pids));
}

// The runner's family as killing runbound by name finds it, the newest
// first, as pidof lists it: by a name with "runbound" in it (pgrep, pkill,
// killall), or by a first argument whose last part is "runbound" (pidof).
std::vector<pid_t> named_runbound(pid_t runner) {
    const std::string id = std::to_string(runner);
    std::vector<long> family = numbers_in(slurp("/proc/" + id + "/task/" + id + "/children"));
    family.push_back(runner);
    std::sort(family.rbegin(), family.rend());
    std::vector<pid_t> named;
    for (const long pid : family) {
        const std::string line = slurp("/proc/" + std::to_string(pid) + "/cmdline");
        const std::string first = line.substr(0, line.find('\0'));
        const std::string base = first.substr(first.rfind('/') + 1);
        if (name_of(static_cast<pid_t>(pid)).find("runbound") != std::string::npos ||
            base == "runbound")
            named.push_back(static_cast<pid_t>(pid));
    }
    return named;
}

// The spy keeps the keeper 500 ms in the runner's group, where a stop of
// the whole group reaches it.  Once the deadline is armed, the keeper is
// out of reach, and the deadline ends the runner a moment after it comes.
TEST(Keeper, GroupStoppedOnceTheDeadlineIsArmedHoldsNoRunner) {
    const Scratch scratch;
    Running running =
        launch(runner({"1", reach(LATE_STOP)}), with_spy(scratch, "SPY_SLOW_LEAVE=1"));
    ASSERT_TRUE(await_output(running, &Outcome::err, "alarm 1 handled\n", 10))
        << running.outcome.err;
    kill(-running.pid, SIGSTOP);
    // The alarm was armed before the spy said so.
    const Outcome outcome = finish(running, now() - running.start + 1 + past_deadline);
    EXPECT_TRUE(killed(outcome.status)) << describe(outcome.status) << " (-1: still stopped)";
    kill(-running.pid, SIGKILL); // a keeper still in the group, stopped there
    EXPECT_TRUE(descendants_end_within(2));
}

// A stop of the runner's group as the keeper starts, which the spy makes
// 500 ms, no longer reaches a keeper that the runner has moved out of the
// group, and the keeper holds nothing of the caller's once the runner is
// killed: the caller's pipes end with the runner, as `x=$(runbound ...)`
// needs.  The runner moves its keeper at once, or never.
TEST(Keeper, RunnerKilledAsItsKeeperStartsLeavesNothingHoldingItsOutput) {
    const Scratch scratch;
    Running running = launch(runner({"5", "sleep", "10"}), with_spy(scratch, "SPY_SLOW_LEAVE=1"));
    ASSERT_TRUE(await_output(running, &Outcome::err, "keeper leaving\n", 10))
        << running.outcome.err;
    await_output(running, &Outcome::err, "keeper moved\n", 0.25);
    kill(-running.pid, SIGSTOP);
    kill(running.pid, SIGKILL);
    const Outcome outcome = finish(running, 2);
    EXPECT_TRUE(killed(outcome.status)) << describe(outcome.status) << " (-1: output held)";
    kill(-running.pid, SIGKILL);
    EXPECT_TRUE(descendants_end_within(2));
}

// Once the runner has said it ends, a stop of it in its last moments, which
// the spy makes 100 ms, is undone: it ends as it would have.
struct LastMoments {
    std::string what;
    std::vector<std::string> operands;
    int signum; // sent once the command says "ready"; 0 for none
    int status;
};

void PrintTo(const LastMoments &l, std::ostream *os) {
    *os << l.what;
}

class EndingRunner : public testing::TestWithParam<LastMoments> {};

TEST_P(EndingRunner, StoppedInItsLastMomentsEndsAllTheSame) {
    const Scratch scratch;
    Running running = launch(runner(GetParam().operands), with_spy(scratch, "SPY_SLOW_EXIT=1"));
    if (GetParam().signum != 0) {
        ASSERT_TRUE(await_output(running, &Outcome::out, "ready\n", 10));
        kill(running.pid, GetParam().signum);
    }
    ASSERT_TRUE(await_output(running, &Outcome::err, "exiting\n", 10)) << running.outcome.err;
    kill(running.pid, SIGSTOP);
    const Outcome outcome = finish(running, 3);
    EXPECT_TRUE(exited(outcome.status, GetParam().status))
        << describe(outcome.status) << " (-1: still stopped)";
    EXPECT_TRUE(nothing_but_keepers_left(1));
    kill(-running.pid, SIGKILL);
    EXPECT_TRUE(descendants_end_within(2));
}

INSTANTIATE_TEST_SUITE_P(
    Keeper, EndingRunner,
    testing::Values(LastMoments{"CommandEndedEarly", {"1", "true"}, 0, 0},
                    LastMoments{"CommandFailedToStart", {"5", "no-such-command"}, 0, 127},
                    LastMoments{"AfterAPassedOnSignal", {"10", reach(ENDS), "0"}, SIGTERM, 0}),
    [](const testing::TestParamInfo<LastMoments> &info) { return info.param.what; });

// A runner of the tree fixture, with the command and its two children
// running and its keeper named.
class KeeperOfATree : public testing::Test {
  protected:
    void SetUp() override {
        running = launch(runner({"5", reach(TREE), pids}));
        tree = tree_started(pids);
        ASSERT_EQ(tree.size(), 3u) << "the command did not start its children";
        keeper = named_keeper_of(running.pid);
        ASSERT_GT(keeper, 0);
    }

    // Kills those given, the runner among them: the runner ends by SIGKILL,
    // and its whole tree goes with it.
    void expect_tree_gone_once_killed(const std::vector<pid_t> &targets) {
        for (const pid_t pid : targets)
            kill(pid, SIGKILL);
        const Outcome outcome = finish(running, 5);
        finished = true;
        EXPECT_TRUE(killed(outcome.status)) << describe(outcome.status);
        for (const long pid : tree)
            EXPECT_TRUE(await_gone(static_cast<pid_t>(pid), 2)) << pid << " outlived the runner";
    }

    void TearDown() override {
        if (running.pid <= 0)
            return;
        kill(-running.pid, SIGKILL);
        if (!finished)
            finish(running, 5);
        EXPECT_TRUE(descendants_end_within(2));
    }

    const Scratch scratch;
    const std::string pids = scratch.path + "/pids";
    Running running;
    std::vector<long> tree;
    pid_t keeper = 0;
    bool finished = false;
};

// `kill -KILL $(pidof runbound)`, and the same by pgrep, pkill or killall,
// find the runner alone: the keeper lives to take the group with it.
TEST_F(KeeperOfATree, RunnerKilledByNameTakesItsGroup) {
    const std::vector<pid_t> named = named_runbound(running.pid);
    EXPECT_EQ(named, std::vector<pid_t>{running.pid});
    // Nor does the keeper's command line name runbound, which pgrep -f and
    // pkill -f match and ps shows; the runner's operands here do too.  It
    // is empty where the keeper has let go of the page that holds it.
    EXPECT_EQ(name_of(keeper), "rb-keeper");
    const std::string line = slurp("/proc/" + std::to_string(keeper) + "/cmdline");
    EXPECT_EQ(line.find("runbound"), std::string::npos) << line;
    expect_tree_gone_once_killed(named);
}

// A keeper killed from outside leaves the runner to end as it would have:
// its last word to the keeper is refused, and raises no SIGPIPE.
TEST(Keeper, KilledLeavesTheRunnerItsEnd) {
    struct Case {
        std::vector<std::string> operands;
        bool deadline; // killed there, or ended with 0 before it
    };
    for (const Case &c : {Case{{"3", "sleep", "1"}, false}, Case{{"1", "sleep", "5"}, true}}) {
        SCOPED_TRACE(c.operands[0]);
        Running running = launch(runner(c.operands));
        EXPECT_GT(await_child(running.pid, 10), 0);
        const pid_t keeper = named_keeper_of(running.pid);
        ASSERT_GT(keeper, 0);
        EXPECT_EQ(kill(keeper, SIGKILL), 0);
        const Outcome outcome = finish(running, 10);
        if (c.deadline)
            EXPECT_TRUE(killed(outcome.status)) << describe(outcome.status);
        else
            EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status);
        EXPECT_EQ(outcome.err, "");
        EXPECT_TRUE(descendants_end_within(2));
    }
}

// The keeper blocks every signal that can be blocked, the two that the C
// library keeps for its threads among them, whose default ends a process:
// sent to it, they leave it to take the group of a runner killed later.
TEST_F(KeeperOfATree, BlocksEverySignalItCan) {
    const std::string status = slurp("/proc/" + std::to_string(keeper) + "/status");
    EXPECT_NE(status.find("\nSigBlk:\tfffffffffffbfeff\n"), std::string::npos) << status;
    // The kernel's first real-time signals, the C library's own.
    for (const int signum : {32, 33})
        EXPECT_EQ(kill(keeper, signum), 0) << signum;
    expect_tree_gone_once_killed({running.pid});
}

// Once it runs, the keeper maps nothing of the runner's but the program:
// none of the C library, the runner's stack or the vDSO, whose page tables
// cost more than all else it holds; nor, where the vDSO is sealed and no
// munmap() can take it, anything else.
struct Mapped {
    std::string what;
    std::string mode;              // the spy's, or none
    std::vector<std::string> kept; // names of the runner's that it keeps
};

void PrintTo(const Mapped &m, std::ostream *os) {
    *os << m.what;
}

class KeeperMaps : public testing::TestWithParam<Mapped> {};

TEST_P(KeeperMaps, NothingButTheProgram) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the keeper keeps the runner's whole address space here";
#endif
    constexpr long sys_mseal = 462;
    if (GetParam().mode == "SPY_SEAL_VDSO=1" && syscall(sys_mseal, 0, 0, 0) != 0)
        GTEST_SKIP() << "no mseal(): " << strerror(errno);
    const Scratch scratch;
    const Inherit inherit =
        GetParam().mode.empty() ? Inherit{} : with_spy(scratch, GetParam().mode);
    Running running = launch(runner({"5", "sleep", "10"}), inherit);
    EXPECT_GT(await_child(running.pid, 10), 0);
    const pid_t keeper = keeper_of(running.pid);
    ASSERT_GT(keeper, 0);
    const std::string path = "/proc/" + std::to_string(keeper) + "/maps";
    std::string maps = slurp(path);
    const double start = now();
    while ((maps.empty() || maps.find("libc") != std::string::npos) && now() - start < 10) {
        pause_briefly();
        maps = slurp(path);
    }
    ASSERT_FALSE(maps.empty());
    char real[PATH_MAX] = {};
    ASSERT_NE(realpath(runbound.c_str(), real), nullptr);
    std::vector<std::string> allowed = GetParam().kept;
    allowed.insert(allowed.end(), {"", real, "[vsyscall]"});
    size_t ours = 0;
    bool vdso = false;
    for (size_t at = 0; at < maps.size();) {
        const size_t end = maps.find('\n', at);
        const std::string line = maps.substr(at, end - at);
        at = end == std::string::npos ? maps.size() : end + 1;
        // The name, if any, starts at the first '/' or '[' after the fields.
        const size_t name_at = line.find_first_of("/[");
        const std::string name = name_at == std::string::npos ? "" : line.substr(name_at);
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), name), allowed.end()) << line;
        ours += name == real;
        vdso = vdso || name == "[vdso]";
    }
    EXPECT_GT(ours, 0u) << maps;
    // Where sealed, it stays: the seal took.
    EXPECT_EQ(vdso, !GetParam().kept.empty()) << maps;
    kill(running.pid, SIGKILL);
    finish(running);
    EXPECT_TRUE(descendants_end_within(2));
}

INSTANTIATE_TEST_SUITE_P(Keeper, KeeperMaps,
                         testing::Values(Mapped{"AsLoaded", "", {}},
                                         Mapped{"WithTheVdsoSealed",
                                                "SPY_SEAL_VDSO=1",
                                                {"[vdso]", "[vvar]", "[vvar_vclock]"}}),
                         [](const testing::TestParamInfo<Mapped> &info) {
                             return info.param.what;
                         });

// The keeper's watch runs with none of the C library's pages mapped, nor
// any other code but its own: it calls nothing it does not define, and
// defines nothing weak, which another file's copy, built with a sanitizer
// or a stack protector, could stand in for.
TEST(Keeper, WatchCallsNothingOutsideItself) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the watch makes its system calls through the C library here";
#endif
    const Outcome symbols = run({NM, "-P", KEEPER_WATCH});
    ASSERT_TRUE(exited(symbols.status, 0)) << symbols.err;
    EXPECT_NE(symbols.out.find("watch_runner"), std::string::npos) << symbols.out;
    for (size_t at = 0; at < symbols.out.size();) {
        const size_t end = symbols.out.find('\n', at);
        const std::string line = symbols.out.substr(at, end - at);
        at = end == std::string::npos ? symbols.out.size() : end + 1;
        const size_t space = line.find(' ');
        const std::string name = line.substr(0, space);
        const char kind = space + 1 < line.size() ? line[space + 1] : '?';
        if (name == "_GLOBAL_OFFSET_TABLE_")
            continue;
        EXPECT_EQ(std::string("UuVvWw").find(kind), std::string::npos) << line;
    }
}

// Nothing the caller gave the runner stays open in the keeper once it has
// run, its standard output and error least of all.
TEST(Keeper, HoldsNoneOfTheCallersDescriptors) {
    Running running = launch(runner({"5", "sleep", "10"}));
    EXPECT_GT(await_child(running.pid, 10), 0);
    const pid_t keeper = named_keeper_of(running.pid);
    EXPECT_GT(keeper, 0);
    const auto target = [](const std::string &link) {
        char text[256] = {};
        const ssize_t size = readlink(link.c_str(), text, sizeof text - 1);
        return size > 0 ? std::string(text, static_cast<size_t>(size)) : std::string();
    };
    const std::string ours[] = {target("/proc/self/fd/" + std::to_string(running.out)),
                                target("/proc/self/fd/" + std::to_string(running.err))};
    const std::string fds = "/proc/" + std::to_string(keeper) + "/fd/";
    const std::vector<std::string> held = entries(fds);
    EXPECT_FALSE(held.empty()) << "the keeper's descriptors could not be read";
    for (const std::string &fd : held) {
        const std::string object = target(fds + fd);
        for (const std::string &pipe : ours)
            EXPECT_NE(object, pipe) << "the keeper holds the caller's " << fd;
    }
    kill(running.pid, SIGKILL);
    finish(running);
    EXPECT_TRUE(descendants_end_within(2));
}

// The keeper shares the runner's pages from its clone on, and each page that
// either of them writes after it is copied.  The runner waits with no heap,
// which stdio's buffer would have made, and with every call bound at its
// start, where a lazy binding would write the GOT at a call's first use.
TEST(Keeper, RunnerWaitsWithNoHeapAndEveryCallBound) {
    const Outcome dynamic = run({"/usr/bin/readelf", "-d", runbound});
    EXPECT_TRUE(dynamic.out.find("BIND_NOW") != std::string::npos ||
                dynamic.out.find("Flags: NOW") != std::string::npos)
        << dynamic.out;
    Running running = launch(runner({"5", "sleep", "10"}));
    ASSERT_TRUE(await_output(running, &Outcome::out, "/usr/bin/sleep\n", 10));
    EXPECT_GT(await_child(running.pid, 10), 0);
    const std::string maps = slurp("/proc/" + std::to_string(running.pid) + "/maps");
    EXPECT_FALSE(maps.empty());
    EXPECT_EQ(maps.find("[heap]"), std::string::npos) << maps;
    kill(running.pid, SIGKILL);
    finish(running);
    EXPECT_TRUE(descendants_end_within(2));
}

// --- a terminal ------------------------------------------------------------------

// A program leading a new session on a new pseudo-terminal of its own.
struct OnTerminal {
    pid_t pid = -1;
    int master = -1;
    std::string shown; // all that the terminal has shown so far
    size_t seen = 0;   // how much of it the texts awaited so far took
};

OnTerminal start_on_terminal(const std::vector<std::string> &argv,
                             const std::vector<std::string> &environment = {}) {
    OnTerminal terminal;
    terminal.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal.master == -1 || grantpt(terminal.master) == -1 || unlockpt(terminal.master) == -1)
        return terminal;
    const std::string slave = ptsname(terminal.master);
    std::vector<char *> args(argv.size() + 1, nullptr);
    for (size_t i = 0; i < argv.size(); i++)
        args[i] = const_cast<char *>(argv[i].c_str());
    terminal.pid = fork();
    if (terminal.pid == 0) {
        setsid();
        const int tty = open(slave.c_str(), O_RDWR); // becomes the controlling terminal
        dup2(tty, 0);
        dup2(tty, 1);
        dup2(tty, 2);
        for (const std::string &entry : environment)
            putenv(const_cast<char *>(entry.c_str()));
        execv(args[0], args.data());
        _exit(255);
    }
    return terminal;
}

// sh running a script without job control: the terminal's foreground
// group is its own.
OnTerminal start_script_on_terminal(const std::string &script) {
    return start_on_terminal({"/bin/sh", "-c", script});
}

// bash as a user has it, with job control; its prompt is "prompt> ".
OnTerminal start_interactive_shell() {
    return start_on_terminal({"/bin/bash", "--norc", "--noprofile", "+o", "history", "-i"},
                             {"PS1=prompt> ", "TERM=dumb", "LC_ALL=C"});
}

// Reads what the terminal shows until text comes after what earlier calls
// took, or until it closes when text is empty; false if that takes more
// than limit seconds.
bool read_terminal(OnTerminal &terminal, const std::string &text, double limit) {
    const double start = now();
    for (;;) {
        const size_t at =
            text.empty() ? std::string::npos : terminal.shown.find(text, terminal.seen);
        if (at != std::string::npos) {
            terminal.seen = at + text.size();
            return true;
        }
        if (terminal.master < 0) // EIO once the last process on the terminal has gone
            return text.empty();
        if (now() - start > limit)
            return false;
        read_ready({{&terminal.master, &terminal.shown}}, 50);
    }
}

void type(const OnTerminal &terminal, const std::string &keys) {
    EXPECT_EQ(write(terminal.master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

// Ends whatever still runs in the terminal's session, jobs in groups of
// their own included; returns the session leader's status.
int close_terminal(const OnTerminal &terminal) {
    if (terminal.pid <= 0)
        return -1;
    for (const std::string &name : entries("/proc")) {
        const std::string stat = slurp("/proc/" + name + "/stat");
        const size_t end = stat.rfind(')');
        if (end == std::string::npos)
            continue;
        const std::vector<long> fields = numbers_in(stat.substr(end + 2));
        // After the state: parent, group, session.
        if (fields.size() > 2 && fields[2] == terminal.pid)
            kill(static_cast<pid_t>(strtol(name.c_str(), nullptr, 10)), SIGKILL);
    }
    int status = -1;
    waitpid(terminal.pid, &status, 0);
    if (terminal.master >= 0)
        close(terminal.master);
    return status;
}

struct AtTerminal {
    std::string what;
    std::string script;
};

void PrintTo(const AtTerminal &t, std::ostream *os) {
    *os << t.what;
}

class Terminal : public testing::TestWithParam<AtTerminal> {};

// From a script the runner's group is in the background: the terminal stops
// the command, never the runner, and the deadline still ends both.
TEST_P(Terminal, DeadlineEndsACommandInTheBackground) {
    OnTerminal terminal = start_script_on_terminal(GetParam().script + "; echo \"runner: $?\"");
    ASSERT_GT(terminal.pid, 0) << "no pseudo-terminal";
    EXPECT_TRUE(read_terminal(terminal, "runner: 137", 10)) << terminal.shown;
    close_terminal(terminal);
    EXPECT_TRUE(descendants_end_within(2));
}

INSTANTIATE_TEST_SUITE_P(
    Script, Terminal,
    testing::Values(AtTerminal{"ReadsIt", "\"" + runbound + "\" 1 head -n1"},
                    AtTerminal{"SetsItsModes", "\"" + runbound + "\" 1 stty raw"},
                    // With tostop even the runner's path line would stop it.
                    AtTerminal{"WritesWithTostop", "stty tostop; \"" + runbound + "\" 1 sleep 10"}),
    [](const testing::TestParamInfo<AtTerminal> &info) { return info.param.what; });

// In the foreground the terminal sends Ctrl-C to the whole group, command
// included: the runner must not send it a second time.  The command takes
// it and runs on; a SIGTERM then ends it, and the runner as it.
TEST(Terminal, InterruptFromTheTerminalReachesTheCommandOnce) {
    OnTerminal terminal =
        start_script_on_terminal("exec \"" + runbound + "\" 10 \"" + reach(INTERRUPTS) + "\"");
    ASSERT_GT(terminal.pid, 0) << "no pseudo-terminal";
    ASSERT_TRUE(read_terminal(terminal, "ready", 10)) << terminal.shown;
    type(terminal, "\x03");
    ASSERT_TRUE(read_terminal(terminal, "interrupted", 10)) << terminal.shown;
    kill(terminal.pid, SIGTERM); // passed on, and the command ends by it
    EXPECT_TRUE(read_terminal(terminal, "", 10)) << terminal.shown;
    const int status = close_terminal(terminal);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << describe(status);
    const size_t first = terminal.shown.find("interrupted");
    EXPECT_EQ(terminal.shown.find("interrupted", first + 1), std::string::npos) << terminal.shown;
    EXPECT_TRUE(descendants_end_within(2));
}

// A hangup of the terminal goes to the session's leader alone; as that
// leader the runner passes it on, and ends by it once the command has.
TEST(Terminal, HangupAsSessionLeaderReachesTheCommand) {
    OnTerminal terminal =
        start_script_on_terminal("exec \"" + runbound + "\" 30 \"" + reach(SIGNALLED) + "\" plain");
    ASSERT_GT(terminal.pid, 0) << "no pseudo-terminal";
    ASSERT_TRUE(read_terminal(terminal, "ready", 10)) << terminal.shown;
    close(terminal.master); // the terminal hangs up
    terminal.master = -1;
    int status = -1;
    double seconds = 0;
    const bool ended = await_end(terminal.pid, 10, &status, &seconds);
    if (!ended)
        close_terminal(terminal);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << describe(status);
    EXPECT_LT(seconds, 5.0);
    EXPECT_TRUE(descendants_end_within(2)) << "the command outlived the runner";
}

// Where no shell would continue it, the runner does not stop with its
// command: here it leads its session.  The deadline then kills the stopped
// command, and the runner with it.
TEST(Terminal, SessionLeaderDoesNotStopWithItsCommand) {
    OnTerminal terminal =
        start_script_on_terminal("exec \"" + runbound + "\" 2 \"" + reach(STOPS) + "\"");
    ASSERT_GT(terminal.pid, 0) << "no pseudo-terminal";
    ASSERT_TRUE(read_terminal(terminal, "ready", 10)) << terminal.shown;
    const pid_t command = await_child(terminal.pid, 10);
    ASSERT_GT(command, 0);
    kill(command, SIGSTOP);
    bool stopped = false;
    const int status = collect_watching_stops(terminal.pid, 10, &stopped);
    EXPECT_TRUE(killed(status)) << describe(status);
    EXPECT_FALSE(stopped) << "the runner stopped";
    close_terminal(terminal);
    EXPECT_TRUE(descendants_end_within(2));
}

// --- jobs of an interactive shell ---------------------------------------------

// bash with line typed at its first prompt.
OnTerminal start_job(const std::string &line) {
    OnTerminal shell = start_interactive_shell();
    if (shell.pid > 0 && read_terminal(shell, "prompt> ", 10))
        type(shell, line);
    return shell;
}

// The runner as a job of bash: limit, the stops fixture, how it stops.
std::string job_line(const std::string &limit, const std::string &how) {
    return "'" + runbound + "' " + limit + " '" + reach(STOPS) + "' " + how + "\n";
}

// Once the shell prompts again, whether it gives the job's status as status.
bool job_ended_with(OnTerminal &shell, int status) {
    if (!read_terminal(shell, "prompt> ", 10))
        return false;
    type(shell, "echo \"status $?\"\n");
    return read_terminal(shell, "status " + std::to_string(status), 10);
}

struct Stopping {
    std::string what;
    std::string how;  // the fixture's argument
    std::string keys; // typed once the command is ready
};

void PrintTo(const Stopping &s, std::ostream *os) {
    *os << s.what;
}

class JobControl : public testing::TestWithParam<Stopping> {};

// However the command stops, the job stops with it: jobs lists it stopped,
// fg continues it, and the command with it.  A Ctrl-C then ends both.
TEST_P(JobControl, JobStopsWithItsCommandAndGoesOnWithIt) {
    OnTerminal shell = start_job(job_line("30", GetParam().how));
    ASSERT_TRUE(read_terminal(shell, "ready", 10)) << shell.shown;
    type(shell, GetParam().keys);
    EXPECT_TRUE(read_terminal(shell, "Stopped", 10)) << shell.shown;
    ASSERT_TRUE(read_terminal(shell, "prompt> ", 10)) << shell.shown;
    type(shell, "jobs\n");
    EXPECT_TRUE(read_terminal(shell, "Stopped", 10)) << shell.shown;
    ASSERT_TRUE(read_terminal(shell, "prompt> ", 10)) << shell.shown;
    type(shell, "fg\n");
    EXPECT_TRUE(read_terminal(shell, "continued", 10)) << shell.shown;
    type(shell, "\x03");
    EXPECT_TRUE(job_ended_with(shell, 130)) << shell.shown;
    close_terminal(shell);
    EXPECT_TRUE(descendants_end_within(2));
}

INSTANTIATE_TEST_SUITE_P(
    Stops, JobControl,
    testing::Values(Stopping{"CtrlZ", "", "\x1a"},
                    // The command stops itself alone, out of the shell's sight.
                    Stopping{"SelfStopped", "tstp", ""},
                    Stopping{"SelfStoppedBySigstop", "stop", ""}),
    [](const testing::TestParamInfo<Stopping> &info) { return info.param.what; });

// The deadline counts wall time: a job still stopped then ends there, as
// it would running.  Killed when its command still runs; done, with status
// 0, when the command had ended and the runner held on alone, which Ctrl-Z
// stops as it would any job.
struct StoppedJob {
    std::string what;
    std::string line;
    std::string ready; // shown once the command has started
    bool stopped_by_keyboard;
    std::string ending; // as the shell's jobs says it
};

void PrintTo(const StoppedJob &s, std::ostream *os) {
    *os << s.what;
}

class StoppedAtTheDeadline : public testing::TestWithParam<StoppedJob> {};

TEST_P(StoppedAtTheDeadline, JobEndsThere) {
    OnTerminal shell = start_job(GetParam().line);
    ASSERT_TRUE(read_terminal(shell, GetParam().ready, 10)) << shell.shown;
    const pid_t job = await_child(shell.pid, 10);
    ASSERT_GT(job, 0);
    if (GetParam().stopped_by_keyboard) {
        // Once the runner has collected its command, it holds on alone.
        const double start = now();
        while (child_of(job) != 0 && now() - start < 10)
            pause_briefly();
        type(shell, "\x1a");
    }
    ASSERT_TRUE(read_terminal(shell, "Stopped", 10)) << shell.shown;
    ASSERT_TRUE(read_terminal(shell, "prompt> ", 10)) << shell.shown;
    EXPECT_TRUE(await_gone(job, 10)) << "the stopped job outlived its deadline";
    type(shell, "jobs\n");
    EXPECT_TRUE(read_terminal(shell, GetParam().ending, 10)) << shell.shown;
    close_terminal(shell);
    EXPECT_TRUE(descendants_end_within(2));
}

INSTANTIATE_TEST_SUITE_P(
    JobControl, StoppedAtTheDeadline,
    testing::Values(StoppedJob{"CommandStoppedItself", job_line("2", "tstp"), "ready", false,
                               "Killed"},
                    StoppedJob{"RunnerHoldingOnAlone", "'" + runbound + "' 3 echo ready\n",
                               "\nready", true, "Done"}),
    [](const testing::TestParamInfo<StoppedJob> &info) { return info.param.what; });

// A command continued alone, its runner still stopped, is killed at the
// deadline all the same: stopped by the keyboard, or by itself.
struct ContinuedAlone {
    std::string what;
    std::string keys; // typed to stop the job; none: the command is sent SIGSTOP
};

void PrintTo(const ContinuedAlone &c, std::ostream *os) {
    *os << c.what;
}

class CommandContinuedAlone : public testing::TestWithParam<ContinuedAlone> {};

TEST_P(CommandContinuedAlone, DeadlineStillKillsIt) {
    OnTerminal shell = start_job(job_line("3", ""));
    ASSERT_TRUE(read_terminal(shell, "ready", 10)) << shell.shown;
    const pid_t job = await_child(shell.pid, 10);
    const pid_t command = await_child(job, 10);
    ASSERT_GT(command, 0);
    if (GetParam().keys.empty())
        kill(command, SIGSTOP);
    else
        type(shell, GetParam().keys);
    ASSERT_TRUE(read_terminal(shell, "Stopped", 10)) << shell.shown;
    ASSERT_TRUE(await_state(job, 'T', 10)) << "the runner did not stop";
    kill(command, SIGCONT);
    ASSERT_TRUE(read_terminal(shell, "continued", 10)) << shell.shown;
    EXPECT_TRUE(await_gone(command, 10)) << "the command outlived its deadline";
    EXPECT_TRUE(await_gone(job, 10)) << "the runner outlived its deadline";
    type(shell, "jobs\n");
    EXPECT_TRUE(read_terminal(shell, "Killed", 10)) << shell.shown;
    close_terminal(shell);
    EXPECT_TRUE(descendants_end_within(2));
}

INSTANTIATE_TEST_SUITE_P(JobControl, CommandContinuedAlone,
                         testing::Values(ContinuedAlone{"AfterCtrlZ", "\x1a"},
                                         ContinuedAlone{"AfterItsOwnStop", ""}),
                         [](const testing::TestParamInfo<ContinuedAlone> &info) {
                             return info.param.what;
                         });

// A key typed once the runner has blocked its signals, but before the
// command is there, reaches the runner alone: the runner hands it on.  The
// spy holds the split until the key has come.  Ctrl-C ends the job at once;
// Ctrl-Z stops it, and fg goes on with it.
struct EarlyKey {
    std::string what;
    std::string key;
};

void PrintTo(const EarlyKey &e, std::ostream *os) {
    *os << e.what;
}

class KeyBeforeTheStart : public testing::TestWithParam<EarlyKey> {};

// The spy's environment as the start of a line typed at the shell.
std::string spied_line(const Scratch &scratch, const std::string &mode = "") {
    std::string line;
    for (const std::string &entry : with_spy(scratch, mode).environment)
        line += entry + " ";
    return line;
}

TEST_P(KeyBeforeTheStart, ReachesTheCommand) {
    const Scratch scratch;
    OnTerminal shell = start_job(spied_line(scratch, "SPY_HOLD_FORK=1") + job_line("30", ""));
    ASSERT_TRUE(read_terminal(shell, "fork held", 10)) << shell.shown;
    type(shell, GetParam().key);
    if (GetParam().key == "\x1a") {
        ASSERT_TRUE(read_terminal(shell, "Stopped", 10)) << shell.shown;
        ASSERT_TRUE(read_terminal(shell, "prompt> ", 10)) << shell.shown;
        type(shell, "fg\n");
        ASSERT_TRUE(read_terminal(shell, "ready", 10)) << shell.shown;
        type(shell, "\x03");
    }
    EXPECT_TRUE(job_ended_with(shell, 130)) << shell.shown;
    close_terminal(shell);
    EXPECT_TRUE(descendants_end_within(2));
}

INSTANTIATE_TEST_SUITE_P(JobControl, KeyBeforeTheStart,
                         testing::Values(EarlyKey{"CtrlC", "\x03"}, EarlyKey{"CtrlZ", "\x1a"}),
                         [](const testing::TestParamInfo<EarlyKey> &info) {
                             return info.param.what;
                         });

// The runner of a job decides to stop with its command just before its
// deadline, and the stop lands just after it, once the alarm is pending and
// a continue sent then has been spent: the spy holds the stop that long.
// The runner is continued all the same, and the deadline ends the job.
TEST(JobControl, StopTakenJustAfterTheDeadlineHoldsNoJob) {
    const Scratch scratch;
    OnTerminal shell = start_job(spied_line(scratch, "SPY_LATE_STOP=1") + job_line("2", "stop"));
    ASSERT_TRUE(read_terminal(shell, "ready", 10)) << shell.shown;
    const pid_t job = await_child(shell.pid, 10);
    ASSERT_GT(job, 0);
    EXPECT_TRUE(await_gone(job, 4)) << "the job outlived its deadline, state " << state_of(job);
    // Said at once for a job in the foreground, at the next command for one
    // that the shell saw stop.
    type(shell, "jobs\n");
    EXPECT_TRUE(read_terminal(shell, "Killed", 10)) << shell.shown;
    close_terminal(shell);
    EXPECT_TRUE(descendants_end_within(2));
}

// A command that stops itself at any moment of the last 2 ms before the
// deadline, as a job that stops with it: no runner is left past the
// deadline, stopped or otherwise, and each job is killed.
TEST(JobControl, StopInTheLastMomentsHoldsNoJob) {
    const Scratch scratch;
    const std::string start = spied_line(scratch) + "'" + runbound + "' 2 '" + reach(LATE_STOP);
    constexpr size_t runs = 20;
    const auto before = [](size_t i) { return std::to_string(i * 2000 / runs); }; // µs
    std::vector<OnTerminal> shells;
    shells.reserve(runs);
    for (size_t i = 0; i < runs; i++)
        shells.push_back(start_job(start + "' " + before(i) + "\n"));
    std::vector<pid_t> jobs;
    std::vector<double> deadlines;
    for (OnTerminal &shell : shells) {
        const size_t from = shell.seen;
        EXPECT_TRUE(read_terminal(shell, "ready", 10)) << shell.shown;
        deadlines.push_back(deadline_in(shell.shown.substr(from)));
        jobs.push_back(await_child(shell.pid, 10));
    }
    for (size_t i = 0; i < runs; i++) {
        if (jobs[i] <= 0 || deadlines[i] == 0)
            continue;
        const double left = std::max(0.0, deadlines[i] - now());
        EXPECT_TRUE(await_gone(jobs[i], left + 1.5))
            << "stopped " << before(i) << " µs before: the runner is still there, state "
            << state_of(jobs[i]);
    }
    for (OnTerminal &shell : shells) {
        type(shell, "jobs\n");
        EXPECT_TRUE(read_terminal(shell, "Killed", 10)) << shell.shown;
        close_terminal(shell);
    }
    EXPECT_TRUE(descendants_end_within(2));
}

// Once its shell has gone, the job's group is orphaned: no one would
// continue a runner that stopped, so it does not stop with its command, and
// the deadline kills both.  Here the shell is itself run by a script.
TEST(JobControl, OrphanedJobDoesNotStopWithItsCommand) {
    OnTerminal terminal = start_on_terminal(
        {"/bin/sh", "-c", "/bin/bash --norc --noprofile +o history -i; exec sleep 60"},
        {"PS1=prompt> ", "TERM=dumb", "LC_ALL=C"});
    ASSERT_GT(terminal.pid, 0) << "no pseudo-terminal";
    ASSERT_TRUE(read_terminal(terminal, "prompt> ", 10)) << terminal.shown;
    type(terminal, job_line("3", ""));
    ASSERT_TRUE(read_terminal(terminal, "ready", 10)) << terminal.shown;
    const pid_t shell = await_child(terminal.pid, 10);
    const pid_t job = await_child(shell, 10);
    const pid_t command = await_child(job, 10);
    ASSERT_GT(command, 0);
    kill(shell, SIGKILL);
    ASSERT_TRUE(await_gone(shell, 10));
    // The runner's parent is now this test, in a session of its own.
    const double start = now();
    while (parent_of(job) != getpid() && now() - start < 10)
        pause_briefly();
    kill(command, SIGSTOP);
    bool stopped = false;
    const int status = collect_watching_stops(job, 10, &stopped);
    EXPECT_TRUE(killed(status)) << describe(status);
    EXPECT_FALSE(stopped) << "the runner stopped";
    close_terminal(terminal);
    EXPECT_TRUE(descendants_end_within(2));
}

// Ctrl-Z does nothing to a command that ignores it, so nothing to the job,
// as without the runner; the deadline still ends it.
TEST(JobControl, KeyboardStopIgnoredByTheCommandLeavesTheJobRunning) {
    OnTerminal shell = start_job(job_line("2", "deaf"));
    ASSERT_TRUE(read_terminal(shell, "ready", 10)) << shell.shown;
    type(shell, "\x1a");
    EXPECT_TRUE(job_ended_with(shell, 137)) << shell.shown;
    EXPECT_EQ(shell.shown.find("Stopped"), std::string::npos) << shell.shown;
    close_terminal(shell);
    EXPECT_TRUE(descendants_end_within(2));
}

// A session's leader that exits makes the kernel hang up the terminal's
// foreground group, the command in it: the runner does not send it again.
TEST(JobControl, HangupOfTheForegroundJobReachesTheCommandOnce) {
    OnTerminal shell = start_job("'" + runbound + "' 30 '" + reach(INTERRUPTS) + "'\n");
    ASSERT_TRUE(read_terminal(shell, "ready", 10)) << shell.shown;
    const pid_t job = await_child(shell.pid, 10);
    ASSERT_GT(job, 0);
    kill(shell.pid, SIGKILL); // gone without a word to its jobs
    ASSERT_TRUE(read_terminal(shell, "hung up", 10)) << shell.shown;
    // Collected, the shell leaves its job to us.
    waitpid(shell.pid, nullptr, 0);
    kill(job, SIGTERM);
    int status = -1;
    EXPECT_TRUE(await_end(job, 10, &status, nullptr));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << describe(status);
    EXPECT_TRUE(read_terminal(shell, "", 10)) << shell.shown;
    EXPECT_EQ(shell.shown.find("hung up", shell.shown.find("hung up") + 1), std::string::npos)
        << shell.shown;
    if (shell.master >= 0)
        close(shell.master);
    EXPECT_TRUE(descendants_end_within(2));
}

// --- the first process of a PID namespace ------------------------------------------

// The first of unshare's ways to a new PID namespace that works here: its own,
// which needs root, or inside a user namespace of its own, where anyone is
// root when the machine allows it.  Empty when neither works, and *why says
// what unshare said of each.
std::vector<std::string> pid_namespace(std::string *why) {
    const std::vector<std::vector<std::string>> ways = {
        {"/usr/bin/unshare", "--pid", "--fork"},
        {"/usr/bin/unshare", "--user", "--map-root-user", "--pid", "--fork"}};
    *why = "no new PID namespace for uid " + std::to_string(geteuid());
    for (const std::vector<std::string> &way : ways) {
        std::vector<std::string> line = way;
        line.emplace_back("/bin/true");
        const Outcome outcome = run(line);
        if (exited(outcome.status, 0))
            return way;
        std::string said = outcome.err;
        while (!said.empty() && said.back() == '\n')
            said.pop_back();
        *why += way == ways.front() ? ": " : "; ";
        for (const std::string &word : way)
            *why += word + " ";
        *why += "said \"" + said + "\"";
    }
    return {};
}

std::vector<std::string> in_pid_namespace(std::vector<std::string> unshare,
                                          const std::vector<std::string> &argv) {
    unshare.insert(unshare.end(), argv.begin(), argv.end());
    return unshare;
}

// Such a process survives its own kill; its status still tells what happened.
TEST(PidNamespace, DeadlineStatusIs137) {
    std::string why;
    const std::vector<std::string> unshare = pid_namespace(&why);
    if (unshare.empty())
        GTEST_SKIP() << why;
    const Outcome outcome = run(in_pid_namespace(unshare, runner({"1", "sleep", "10"})));
    EXPECT_EQ(shell_status(outcome.status), 137) << describe(outcome.status);
    EXPECT_GE(outcome.seconds, 1.0);
    EXPECT_LT(outcome.seconds, 3.0);
    EXPECT_TRUE(descendants_end_within(2));
}

TEST(PidNamespace, PassedOnSignalGivesItsStatus) {
    std::string why;
    const std::vector<std::string> unshare = pid_namespace(&why);
    if (unshare.empty())
        GTEST_SKIP() << why;
    Running running = launch(in_pid_namespace(unshare, signalled("10", "plain")));
    ASSERT_TRUE(await_output(running, &Outcome::out, "ready\n", 10));
    // The runner is the only child of unshare.
    kill(await_child(running.pid, 10), SIGTERM);
    const Outcome outcome = finish(running);
    EXPECT_EQ(shell_status(outcome.status), 128 + SIGTERM) << describe(outcome.status);
    EXPECT_LT(outcome.seconds, 5.0);
    EXPECT_TRUE(descendants_end_within(2));
}

// A runner killed from outside once its command has ended leaves its group
// empty; should the group's number go to another process before the
// keeper kills the group, as a stop of the keeper makes certain by holding
// the kill and ns_last_pid by choosing the number, the keeper kills no one.
// In a PID namespace of the test's own, so that no other process takes
// numbers.
TEST(PidNamespace, KeeperKillsNoGroupThatTookTheRunnersNumber) {
    std::string why;
    std::vector<std::string> line = pid_namespace(&why);
    if (line.empty())
        GTEST_SKIP() << why;
    line.emplace_back("--mount-proc");
    const Scratch scratch;
    const std::string script = R"sh(
        "$0" 5 echo ready >"$1/out" & runner=$!
        until grep -q ready "$1/out"; do :; done
        # Until the runner has collected its command: its keeper alone is left.
        set -- none yet; until [ $# -eq 1 ]; do set -- $(cat /proc/$runner/task/$runner/children); done
        keeper=$1
        kill -STOP $keeper
        until [ "$(cut -d' ' -f3 /proc/$keeper/stat)" = T ]; do :; done
        kill -KILL $runner; wait $runner
        echo $((runner - 1)) >/proc/sys/kernel/ns_last_pid
        setsid sleep 30 & other=$!
        [ $other = $runner ] || { echo "the number went elsewhere: $other, not $runner"; exit 2; }
        # Until it leads a group of that number, the one the keeper would kill.
        until [ "$(cut -d' ' -f5 /proc/$other/stat)" = $other ]; do :; done
        kill -CONT $keeper
        # Until the keeper has ended, collected or not.
        until [ "$(cut -d' ' -f3 /proc/$keeper/stat 2>/dev/null || echo Z)" = Z ]; do :; done
        [ "$(cut -d' ' -f3 /proc/$other/stat)" = S ] && echo spared || echo killed
    )sh";
    line.insert(line.end(), {"/bin/sh", "-c", script, runbound, scratch.path});
    const Outcome outcome = run(line, {}, 10);
    EXPECT_EQ(outcome.out, "spared\n") << outcome.err;
    EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status);
    EXPECT_TRUE(descendants_end_within(2));
}

// --- the path line -------------------------------------------------------------

struct Ending {
    std::string what;
    std::vector<std::string> operands;
    std::string path;
};

void PrintTo(const Ending &e, std::ostream *os) {
    *os << e.what;
}

// The runner's standard output, read to its end, once through a pipe and
// once from a file.
struct Capture {
    std::string what;
    std::string (*out_of)(const std::vector<std::string> &argv);
};

void PrintTo(const Capture &c, std::ostream *os) {
    *os << c.what;
}

std::string through_pipe(const std::vector<std::string> &argv) {
    return run(argv).out;
}

std::string into_file(const std::vector<std::string> &argv) {
    const Scratch scratch;
    const std::string file = scratch.path + "/out";
    const int out_fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null_fd = open("/dev/null", O_WRONLY);
    const pid_t pid = spawn(argv, {}, out_fd, null_fd);
    close(out_fd);
    close(null_fd);
    int status = 0;
    EXPECT_TRUE(await_end(pid, 10, &status, nullptr));
    return slurp(file);
}

class PathLine : public testing::TestWithParam<std::tuple<Ending, Capture>> {};

// Printed exactly once, whether the command is killed, ends or fails to
// start, and whether standard output is a pipe or a file.
TEST_P(PathLine, IsWrittenExactlyOnce) {
    const auto &[ending, capture] = GetParam();
    EXPECT_EQ(capture.out_of(runner(ending.operands)), ending.path + "\n");
    EXPECT_TRUE(descendants_end_within(2));
}

INSTANTIATE_TEST_SUITE_P(
    Endings, PathLine,
    testing::Combine(
        testing::Values(Ending{"Killed", {"1", "sleep", "10"}, "/usr/bin/sleep"},
                        Ending{"EndedEarly", {"1", "true"}, "/usr/bin/true"},
                        Ending{
                            "FailedStart", {"1", "no-such-command"}, "/usr/bin/no-such-command"}),
        testing::Values(Capture{"ToPipe", through_pipe}, Capture{"ToFile", into_file})),
    [](const testing::TestParamInfo<std::tuple<Ending, Capture>> &info) {
        return std::get<0>(info.param).what + std::get<1>(info.param).what;
    });

// With no reader on standard output the path line cannot be written.  With
// SIGPIPE at its default that ends the runner (141) before the command
// starts; inherited as ignored, the failed write goes unreported, as the
// runner's other unexamined writes do, and the command runs.
TEST(PathLine, WithoutAReaderEndsTheRunnerOnlyWithSigpipeAtItsDefault) {
    for (const bool ignored : {false, true}) {
        const Scratch scratch;
        const std::string pids = scratch.path + "/pids";
        int out[2] = {-1, -1};
        ASSERT_EQ(pipe(out), 0);
        close(out[0]);
        const int null_fd = open("/dev/null", O_WRONLY);
        const pid_t pid = spawn(runner({"1", reach(LEAVES), pids}),
                                ignored ? ignoring(SIGPIPE) : Inherit{}, out[1], null_fd);
        close(out[1]);
        close(null_fd);
        int status = -1;
        ASSERT_TRUE(await_end(pid, 10, &status, nullptr)) << ignored;
        const std::vector<long> left = numbers_in(slurp(pids));
        if (ignored) {
            EXPECT_TRUE(exited(status, 0)) << describe(status);
            EXPECT_EQ(left.size(), 1u) << "the command did not run";
            for (const long sleep : left)
                kill(static_cast<pid_t>(sleep), SIGKILL);
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << describe(status);
            EXPECT_TRUE(left.empty()) << "the command ran";
        }
        EXPECT_TRUE(descendants_end_within(2));
    }
}

// Kills whatever the tests started that still runs, stopped or not, and
// says what it was: orphans come back to us, so a child killed leaves its
// own to come to us in turn.
void end_leftovers() {
    const std::string id = std::to_string(getpid());
    const std::string path = "/proc/" + id + "/task/" + id + "/children";
    for (;;) {
        const std::vector<long> children = numbers_in(slurp(path));
        if (children.empty())
            return;
        for (const long child : children) {
            const auto pid = static_cast<pid_t>(child);
            if (state_of(pid) != 'Z')
                fprintf(stderr, "left running: %d %s\n", pid, name_of(pid).c_str());
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, __WALL);
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    adopt_descendants();
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    end_leftovers();
    return status;
}
