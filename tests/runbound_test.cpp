// runbound, run as a user would: real processes, pipes and signals.
#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ostream>
#include <poll.h>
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

// The runner with the alarm() spy preloaded, which reports on standard
// error each count armed and whether a handler was there to take it.
// LD_PRELOAD splits at spaces, so the spy is reached through a link in a
// scratch folder whatever the build folder is called.
Inherit with_alarm_spy(const Scratch &scratch) {
    const std::string link = scratch.path + "/alarm_spy.so";
    EXPECT_EQ(symlink(ALARM_SPY, link.c_str()), 0) << link;
    Inherit inherit;
    inherit.environment = {"LD_PRELOAD=" + link,
                           // A sanitized runner would refuse a library loaded before its own.
                           "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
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
    Running running = launch(runner({GetParam().operand, "sleep", "30"}), with_alarm_spy(scratch));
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

TEST(Deadline, EarlyEndWaitsForTheLimitAndCollectsTheCommand) {
    const Outcome outcome = run(runner({"1", "true"}));
    EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status);
    EXPECT_GE(outcome.seconds, 1.0);
    EXPECT_LT(outcome.seconds, 3.0);
    EXPECT_EQ(outcome.out, "/usr/bin/true\n");
    EXPECT_EQ(outcome.err, "");
    // An uncollected child would have come to us as a zombie.
    EXPECT_TRUE(nothing_left_to_reap());
}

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

Inherit ignoring(int signum) {
    Inherit inherit;
    inherit.ignored = {signum};
    return inherit;
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Inherited,
    testing::Values(
        Inheritance{"AlarmBlocked", with(&Inherit::block_alarm), runner({"1", "sleep", "10"})},
        Inheritance{"AlarmPending", with(&Inherit::pending_alarm), runner({"1", "sleep", "10"})},
        Inheritance{"AlarmIgnored", ignoring(SIGALRM), runner({"1", "sleep", "10"})},
        Inheritance{"ChildIgnored", ignoring(SIGCHLD), runner({"1", "sleep", "10"})},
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
    const Scratch scratch;
    const Outcome outcome = run(runner({"1", "true"}), with_alarm_spy(scratch));
    EXPECT_EQ(outcome.err, "alarm 1 handled\n");
    EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status);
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
    EXPECT_TRUE(nothing_left_to_reap());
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

// --- signals ----------------------------------------------------------------

// The fixture that says "ready" once it runs; its argument picks how it
// takes SIGTERM.
std::vector<std::string> signalled(const std::string &limit, const std::string &how) {
    return runner({limit, reach(SIGNALLED), how});
}

const std::string signalled_path = "/usr/bin/" + reach(SIGNALLED) + "\n";

struct Passing {
    std::string what;
    int signum;
    Inherit inherit;
    std::vector<std::string> argv;
    std::string out; // all the runner's output, once the command is ready
};

Passing passing(const std::string &what, int signum, const Inherit &inherit = {}) {
    return {what, signum, inherit, signalled("10", "plain"), signalled_path + "ready\n"};
}

void PrintTo(const Passing &p, std::ostream *os) {
    *os << p.what;
}

class PassedOn : public testing::TestWithParam<Passing> {};

// The signal reaches the command; once it has ended the runner ends by the
// same signal, long before its deadline.
TEST_P(PassedOn, RunnerEndsBySignalOnceTheCommandHas) {
    Running running = launch(GetParam().argv, GetParam().inherit);
    ASSERT_TRUE(await_output(running, &Outcome::out, GetParam().out, 10));
    kill(running.pid, GetParam().signum);
    const Outcome outcome = finish(running);
    EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == GetParam().signum)
        << describe(outcome.status);
    EXPECT_LT(outcome.seconds, 5.0);
    EXPECT_EQ(outcome.out, GetParam().out);
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(descendants_end_within(2)) << "the command outlived the runner";
}

INSTANTIATE_TEST_SUITE_P(
    Termination, PassedOn,
    testing::Values(passing("Hangup", SIGHUP), passing("Interrupt", SIGINT),
                    passing("Quit", SIGQUIT), passing("Terminate", SIGTERM),
                    // No SIGCHLD would tell the runner that the command has ended.
                    passing("TerminateWithChildIgnored", SIGTERM, ignoring(SIGCHLD)),
                    // Out of the group's reach: the signal goes to the command itself.
                    Passing{"TerminateOwnGroup",
                            SIGTERM,
                            {},
                            runner({"10", reach(OWN_GROUP)}),
                            "/usr/bin/" + reach(OWN_GROUP) + "\nready\n"},
                    Passing{"TerminateNestedRunner",
                            SIGTERM,
                            {},
                            runner({"10", reach(NESTED), runbound}),
                            "/usr/bin/" + reach(NESTED) + "\n/usr/bin/sleep\n"}),
    [](const testing::TestParamInfo<Passing> &info) { return info.param.what; });

TEST(PassedOn, RunnerWaitsForTheCommandToCleanUp) {
    Running running = launch(signalled("10", "clean"));
    ASSERT_TRUE(await_output(running, &Outcome::out, "ready\n", 10));
    kill(running.pid, SIGTERM);
    const Outcome outcome = finish(running);
    EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == SIGTERM)
        << describe(outcome.status);
    // A runner gone at once would have taken the command with it mid-way.
    EXPECT_EQ(outcome.out, signalled_path + "ready\ncleaned\n");
    EXPECT_TRUE(descendants_end_within(2));
}

// Neither a command that ignores the signal nor a runner that inherited it
// ignored stops the deadline.
struct Unheeded {
    std::string what;
    int signum;
    std::string how;
    Inherit inherit;
};

void PrintTo(const Unheeded &u, std::ostream *os) {
    *os << u.what;
}

class Unheard : public testing::TestWithParam<Unheeded> {};

TEST_P(Unheard, DeadlineStillKills) {
    Running running = launch(signalled("1", GetParam().how), GetParam().inherit);
    ASSERT_TRUE(await_output(running, &Outcome::out, "ready\n", 10));
    kill(running.pid, GetParam().signum);
    const Outcome outcome = finish(running);
    EXPECT_TRUE(killed(outcome.status)) << describe(outcome.status);
    EXPECT_GE(outcome.seconds, 1.0);
    EXPECT_LT(outcome.seconds, 3.0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(descendants_end_within(2));
}

INSTANTIATE_TEST_SUITE_P(
    Termination, Unheard,
    testing::Values(Unheeded{"CommandIgnoresTerminate", SIGTERM, "deaf", {}},
                    // A background job of a script gets SIGINT ignored, and keeps it so.
                    Unheeded{"InterruptInheritedIgnored", SIGINT, "plain", ignoring(SIGINT)}),
    [](const testing::TestParamInfo<Unheeded> &info) { return info.param.what; });

// --- commands that leave the group ---------------------------------------------

struct Escape {
    std::string what;
    std::vector<std::string> operands;
};

void PrintTo(const Escape &e, std::ostream *os) {
    *os << e.what;
}

class Escapes : public testing::TestWithParam<Escape> {};

TEST_P(Escapes, CommandEndsWithTheRunnerWhateverItsGroup) {
    const Outcome outcome = run(runner(GetParam().operands));
    EXPECT_TRUE(killed(outcome.status)) << describe(outcome.status);
    EXPECT_GE(outcome.seconds, 1.0);
    EXPECT_LT(outcome.seconds, 3.0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(descendants_end_within(2)) << "the command outlived the runner";
}

INSTANTIATE_TEST_SUITE_P(Groups, Escapes,
                         testing::Values(Escape{"OwnGroup", {"1", reach(OWN_GROUP)}},
                                         // The inner runner leads a group of its own.
                                         Escape{"NestedRunner", {"1", reach(NESTED), runbound}}),
                         [](const testing::TestParamInfo<Escape> &info) {
                             return info.param.what;
                         });

TEST(Escapes, CommandEndsWithARunnerKilledFromOutside) {
    Running running = launch(signalled("30", "plain"));
    ASSERT_TRUE(await_output(running, &Outcome::out, "ready\n", 10));
    kill(running.pid, SIGKILL);
    const Outcome outcome = finish(running);
    EXPECT_TRUE(killed(outcome.status)) << describe(outcome.status);
    EXPECT_LT(outcome.seconds, 5.0);
    EXPECT_TRUE(descendants_end_within(2)) << "the command outlived the runner";
}

// --- a terminal ------------------------------------------------------------------

// sh running a script on a new pseudo-terminal of its own, as the session
// leader, without job control: the terminal's foreground group is its own.
struct OnTerminal {
    pid_t pid = -1;
    int master = -1;
    std::string shown; // all that the terminal has shown so far
};

OnTerminal start_on_terminal(const std::string &script) {
    OnTerminal terminal;
    terminal.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal.master == -1 || grantpt(terminal.master) == -1 || unlockpt(terminal.master) == -1)
        return terminal;
    const std::string slave = ptsname(terminal.master);
    terminal.pid = fork();
    if (terminal.pid == 0) {
        setsid();
        const int tty = open(slave.c_str(), O_RDWR); // becomes the controlling terminal
        dup2(tty, 0);
        dup2(tty, 1);
        dup2(tty, 2);
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char *>(nullptr));
        _exit(255);
    }
    return terminal;
}

// Reads what the terminal shows until it holds text, or until it closes
// when text is empty; false if that takes more than limit seconds.
bool read_terminal(OnTerminal &terminal, const std::string &text, double limit) {
    const double start = now();
    while (text.empty() || terminal.shown.find(text) == std::string::npos) {
        if (now() - start > limit)
            return false;
        pollfd ready = {terminal.master, POLLIN, 0};
        if (poll(&ready, 1, 50) <= 0)
            continue;
        char chunk[4096];
        const ssize_t got = read(terminal.master, chunk, sizeof chunk);
        if (got <= 0) // EIO once the last process on the terminal has gone
            return text.empty();
        terminal.shown.append(chunk, static_cast<size_t>(got));
    }
    return true;
}

// Ends what still runs on the terminal; returns the session leader's status.
int close_terminal(const OnTerminal &terminal) {
    kill(-terminal.pid, SIGKILL);
    int status = -1;
    waitpid(terminal.pid, &status, 0);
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
TEST_P(Terminal, BackgroundCommandIsStoppedAndTheDeadlineStillHolds) {
    OnTerminal terminal = start_on_terminal(GetParam().script + "; echo \"runner: $?\"");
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
// included: the runner must not send it a second time, and ends by it once
// the command has ended.
TEST(Terminal, InterruptFromTheTerminalReachesTheCommandOnce) {
    OnTerminal terminal =
        start_on_terminal("exec \"" + runbound + "\" 10 \"" + reach(INTERRUPTS) + "\"");
    ASSERT_GT(terminal.pid, 0) << "no pseudo-terminal";
    ASSERT_TRUE(read_terminal(terminal, "ready", 10)) << terminal.shown;
    ASSERT_EQ(write(terminal.master, "\x03", 1), 1);
    ASSERT_TRUE(read_terminal(terminal, "interrupted", 10)) << terminal.shown;
    kill(terminal.pid, SIGTERM); // passed on, and the command ends by it
    EXPECT_TRUE(read_terminal(terminal, "", 10)) << terminal.shown;
    const int status = close_terminal(terminal);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << describe(status);
    const size_t first = terminal.shown.find("interrupted");
    EXPECT_EQ(terminal.shown.find("interrupted", first + 1), std::string::npos) << terminal.shown;
    EXPECT_TRUE(descendants_end_within(2));
}

// A hangup goes to the session's leader alone; as that leader the runner
// passes it on, and ends by it once the command has.
TEST(Terminal, HangupAsSessionLeaderReachesTheCommand) {
    OnTerminal terminal =
        start_on_terminal("exec \"" + runbound + "\" 30 \"" + reach(SIGNALLED) + "\" plain");
    ASSERT_GT(terminal.pid, 0) << "no pseudo-terminal";
    ASSERT_TRUE(read_terminal(terminal, "ready", 10)) << terminal.shown;
    close(terminal.master); // the terminal hangs up
    int status = -1;
    double seconds = 0;
    const bool ended = await_end(terminal.pid, 10, &status, &seconds);
    if (!ended)
        kill(-terminal.pid, SIGKILL);
    ASSERT_TRUE(ended || await_end(terminal.pid, 10, &status, &seconds));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << describe(status);
    EXPECT_LT(seconds, 5.0);
    EXPECT_TRUE(descendants_end_within(2)) << "the command outlived the runner";
}

// --- the first process of a PID namespace ------------------------------------------

bool pid_namespaces_allowed() {
    return exited(run({"/usr/bin/unshare", "--pid", "--fork", "/bin/true"}).status, 0);
}

std::vector<std::string> in_pid_namespace(const std::vector<std::string> &argv) {
    std::vector<std::string> line = {"/usr/bin/unshare", "--pid", "--fork"};
    line.insert(line.end(), argv.begin(), argv.end());
    return line;
}

// The runner is the only child of unshare.
pid_t child_of(pid_t parent) {
    const std::string id = std::to_string(parent);
    const std::string children = slurp("/proc/" + id + "/task/" + id + "/children");
    return static_cast<pid_t>(strtol(children.c_str(), nullptr, 10));
}

// Such a process survives its own kill; its status still tells what happened.
TEST(PidNamespace, DeadlineStatusIs137) {
    if (!pid_namespaces_allowed())
        GTEST_SKIP() << "this machine does not allow a new PID namespace";
    const Outcome outcome = run(in_pid_namespace(runner({"1", "sleep", "10"})));
    EXPECT_EQ(shell_status(outcome.status), 137) << describe(outcome.status);
    EXPECT_GE(outcome.seconds, 1.0);
    EXPECT_LT(outcome.seconds, 3.0);
    EXPECT_TRUE(descendants_end_within(2));
}

TEST(PidNamespace, PassedOnSignalGivesItsStatus) {
    if (!pid_namespaces_allowed())
        GTEST_SKIP() << "this machine does not allow a new PID namespace";
    Running running = launch(in_pid_namespace(signalled("10", "plain")));
    ASSERT_TRUE(await_output(running, &Outcome::out, "ready\n", 10));
    kill(child_of(running.pid), SIGTERM);
    const Outcome outcome = finish(running);
    EXPECT_EQ(shell_status(outcome.status), 128 + SIGTERM) << describe(outcome.status);
    EXPECT_LT(outcome.seconds, 5.0);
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

} // namespace

int main(int argc, char **argv) {
    adopt_descendants();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
