// runbound, run as a user would: real processes, pipes and signals.
#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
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

bool killed(int status) {
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The runner with the alarm() probe preloaded, which reports on standard
// error each count armed and whether a handler was there to catch it.
Inherit with_alarm_probe() {
    Inherit inherit;
    inherit.environment = {std::string("LD_PRELOAD=") + ALARM_PROBE,
                           // A sanitized runner would refuse a library loaded before its own.
                           "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    return inherit;
}

// True when nothing ended under us that was left for us to collect.
bool nothing_left_to_reap() {
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// A scratch folder, removed with what it holds at the end of the test.
struct Scratch {
    std::string path;
    Scratch() {
        char name[] = "/tmp/runbound-test.XXXXXX";
        path = mkdtemp(name);
    }
    ~Scratch() {
        remove_tree(path);
    }
};

std::string write_file(const std::string &path, const std::string &text, mode_t mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    chmod(path.c_str(), mode);
    return path;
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
        EXPECT_LT(outcome.seconds, 0.5);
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
    std::string error; // empty when the operands are taken
};

void PrintTo(const Limit &l, std::ostream *os) {
    for (const std::string &operand : l.operands)
        *os << operand.size() << "-byte ";
    *os << (l.error.empty() ? "taken" : "refused");
}

class Limits : public testing::TestWithParam<Limit> {};

// Names and joined arguments over the buffers' room are refused before
// anything is printed or started; those that just fit go through whole.
TEST_P(Limits, OverLongOperandsAreRefusedUpFront) {
    const Outcome outcome = run(runner(GetParam().operands));
    if (GetParam().error.empty()) {
        EXPECT_EQ(outcome.out, "/usr/bin/" + GetParam().operands[1] + "\n");
        EXPECT_EQ(outcome.err.find("too long"), std::string::npos) << outcome.err;
    } else {
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, GetParam().error);
        EXPECT_TRUE(exited(outcome.status, 1)) << describe(outcome.status);
    }
}

const std::string name_error = "runbound: command name too long (246 bytes at most)\n";
const std::string argument_error = "runbound: arguments too long (255 bytes at most in all)\n";

INSTANTIATE_TEST_SUITE_P(
    Buffers, Limits,
    testing::Values(Limit{{"0", std::string(246, 'n')}, ""},
                    Limit{{"0", std::string(247, 'n')}, name_error},
                    Limit{{"0", std::string(4000, 'n')}, name_error},
                    Limit{{"0", "true", std::string(255, 'a')}, ""},
                    Limit{{"0", "true", std::string(128, 'a'), std::string(127, 'b')}, ""},
                    Limit{{"0", "true", std::string(256, 'a')}, argument_error},
                    Limit{{"0", "true", std::string(200, 'a'), std::string(56, 'b')},
                          argument_error},
                    Limit{{"0", std::string(247, 'n'), std::string(300, 'a')}, name_error}));

TEST(Limits, LongestNameAndArgumentReachTheCommandWhole) {
    Scratch scratch;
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

// The preloaded probe reports the count the runner arms; a missing command
// makes the runner end right after arming it.
TEST_P(Seconds, OperandBecomesTheAlarmCount) {
    const Inherit inherit = with_alarm_probe();
    const Outcome outcome = run(runner({GetParam().operand, "no-such-command"}), inherit);
    EXPECT_EQ(outcome.err.substr(0, outcome.err.find('\n') + 1),
              "alarm " + std::to_string(GetParam().alarm) + " caught\n");
    EXPECT_TRUE(exited(outcome.status, 127)) << describe(outcome.status);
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
        EXPECT_GE(outcome.seconds, 1.0) << limit;
        EXPECT_LT(outcome.seconds, 1.8) << limit;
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
    const std::vector<long> tree = numbers_in(slurp(pids));
    ASSERT_EQ(tree.size(), 3u) << "the command did not start its children";
    // Whatever was left running would still be ours to reap.
    EXPECT_TRUE(descendants_end_within(2));
    for (const long pid : tree)
        EXPECT_EQ(kill(static_cast<pid_t>(pid), 0), -1) << pid << " survived";
}

TEST(Deadline, EarlyEndWaitsForTheLimitAndCollectsTheCommand) {
    const Outcome outcome = run(runner({"1", "true"}));
    EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status);
    EXPECT_GE(outcome.seconds, 1.0);
    EXPECT_LT(outcome.seconds, 3.0);
    EXPECT_EQ(outcome.out, "/usr/bin/true\n");
    // An uncollected child would have come to us as a zombie.
    EXPECT_TRUE(nothing_left_to_reap());
}

// Without job control a script shares its group with the commands it starts.
TEST(Deadline, SparesTheScriptThatStartedTheRunner) {
    const Outcome outcome =
        run({"/bin/sh", "-c", "\"$0\" 1 sleep 10; echo \"runner: $?\"; kill -0 $$ && echo alive",
             runbound});
    EXPECT_EQ(outcome.out, "/usr/bin/sleep\nrunner: 137\nalive\n");
    EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status);
    EXPECT_TRUE(descendants_end_within(2));
}

struct Inheritance {
    std::string what;
    Inherit inherit;
    std::vector<std::string> argv;
};

void PrintTo(const Inheritance &i, std::ostream *os) {
    *os << i.what;
}

class Inherited : public testing::TestWithParam<Inheritance> {};

TEST_P(Inherited, DeadlineHoldsWhateverTheRunnerInherits) {
    const Outcome outcome = run(GetParam().argv, GetParam().inherit);
    EXPECT_TRUE(killed(outcome.status)) << describe(outcome.status);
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
    Signals, Inherited,
    testing::Values(
        Inheritance{"AlarmBlocked", with(&Inherit::block_alarm), runner({"1", "sleep", "10"})},
        Inheritance{"AlarmPending", with(&Inherit::pending_alarm), runner({"1", "sleep", "10"})},
        Inheritance{"AlarmIgnored", with(&Inherit::ignore_alarm), runner({"1", "sleep", "10"})},
        Inheritance{"ChildIgnored", with(&Inherit::ignore_child), runner({"1", "sleep", "10"})},
        // The shell's own child ends before the deadline, a zombie the runner inherits.
        Inheritance{
            "EndedChild", {}, {"/bin/sh", "-c", "sleep 0.2 & exec \"$0\" 1 sleep 10", runbound}}),
    [](const testing::TestParamInfo<Inheritance> &info) { return info.param.what; });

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
    const Inherit inherit = with_alarm_probe();
    const Outcome outcome = run(runner({"1", "true"}), inherit);
    EXPECT_EQ(outcome.err, "alarm 1 caught\n");
    EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status);
}

struct Failure {
    std::string what;
    std::string reason;
    int status;
};

void PrintTo(const Failure &f, std::ostream *os) {
    *os << f.what;
}

class Unstartable : public testing::TestWithParam<Failure> {};

TEST_P(Unstartable, FailureToStartIsReportedAtOnce) {
    Scratch scratch;
    std::string name;
    if (GetParam().what == "Missing")
        name = "no-such-command";
    else if (GetParam().what == "Directory")
        name = reach(scratch.path);
    else if (GetParam().what == "NotExecutable")
        name = reach(write_file(scratch.path + "/script", "#!/bin/sh\n", 0644));
    else
        name = reach(write_file(scratch.path + "/junk", "not a program\n", 0755));
    const std::string path = "/usr/bin/" + name;
    const Outcome outcome = run(runner({"5", name, "arg"}));
    EXPECT_EQ(outcome.out, path + "\n");
    EXPECT_EQ(outcome.err, "runbound: cannot run " + path + ": " + GetParam().reason + "\n");
    EXPECT_TRUE(exited(outcome.status, GetParam().status)) << describe(outcome.status);
    EXPECT_LT(outcome.seconds, 1.0);
    EXPECT_TRUE(nothing_left_to_reap());
}

INSTANTIATE_TEST_SUITE_P(Reasons, Unstartable,
                         testing::Values(Failure{"Missing", "No such file or directory", 127},
                                         Failure{"Directory", "Permission denied", 126},
                                         Failure{"NotExecutable", "Permission denied", 126},
                                         Failure{"NotAProgram", "Exec format error", 126}),
                         [](const testing::TestParamInfo<Failure> &info) {
                             return info.param.what;
                         });

// --- the path line -------------------------------------------------------------

struct Ending {
    std::string what;
    std::vector<std::string> operands;
    std::string path;
};

void PrintTo(const Ending &e, std::ostream *os) {
    *os << e.what;
}

class PathLine : public testing::TestWithParam<std::tuple<Ending, bool>> {};

// Printed exactly once, whether the command is killed, ends or fails to
// start, and whether standard output is a pipe or a file.
TEST_P(PathLine, IsWrittenExactlyOnce) {
    const auto &[ending, to_file] = GetParam();
    std::string out;
    if (to_file) {
        Scratch scratch;
        const std::string file = scratch.path + "/out";
        const int out_fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null_fd = open("/dev/null", O_WRONLY);
        const pid_t pid = spawn(runner(ending.operands), {}, out_fd, null_fd);
        close(out_fd);
        close(null_fd);
        int status = 0;
        ASSERT_TRUE(await_end(pid, 5, &status, nullptr));
        out = slurp(file);
    } else {
        out = run(runner(ending.operands)).out;
    }
    EXPECT_EQ(out, ending.path + "\n");
    EXPECT_TRUE(descendants_end_within(2));
}

INSTANTIATE_TEST_SUITE_P(
    Endings, PathLine,
    testing::Combine(testing::Values(Ending{"Killed", {"1", "sleep", "10"}, "/usr/bin/sleep"},
                                     Ending{"EndedEarly", {"1", "true"}, "/usr/bin/true"},
                                     Ending{"FailedStart",
                                            {"1", "no-such-command"},
                                            "/usr/bin/no-such-command"}),
                     testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<Ending, bool>> &info) {
        return std::get<0>(info.param).what + (std::get<1>(info.param) ? "ToFile" : "ToPipe");
    });

} // namespace
