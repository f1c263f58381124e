// The kit's programs, run as a user would.
#include "cases.h"
#include "paused.h"
#include "process.h"
#include "report.h"
#include "table.h"
#include "xml.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <locale.h>
#include <map>
#include <ostream>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using cases::PrintTo;

const std::string memkit = MEMKIT;
#ifdef SANITIZED
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

TEST(Null, PrintsItsBannerAndEndsAtEndOfInput) {
    for (const std::vector<std::string> &argv :
         {std::vector<std::string>{null_probe}, {null_probe, "a", "", "--help"}}) {
        SCOPED_TRACE(argv.size() == 1 ? "no operands" : "with operands");
        Running running = launch(argv);
        const Outcome outcome = finish(running);
        EXPECT_EQ(outcome.out, banner(running.pid));
        EXPECT_EQ(outcome.err, "");
        EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status);
    }
}

TEST(Null, BannerReachesAPipeWhileItWaits) {
    const Paused paused = pause_at_banner({null_probe});
    const std::string expected = banner(paused.pid);
    EXPECT_EQ(read_some(paused.output, expected.size(), 5), expected);
    int status = 0;
    EXPECT_EQ(waitpid(paused.pid, &status, WNOHANG), 0) << "ended before its input did";
    EXPECT_TRUE(exited(resume(paused), 0));
}

// --- clean and dirty --------------------------------------------------------

struct Operands {
    std::vector<std::string> operands;
    bool good;
};

void PrintTo(const Operands &o, std::ostream *os) {
    *os << (o.good ? "good" : "bad");
    for (const std::string &operand : o.operands)
        *os << " '" << operand << "'";
}

class Count : public testing::TestWithParam<Operands> {};

TEST_P(Count, KiBAndABlockSizeOrUsage) {
    for (const std::string &program : {clean_probe, dirty_probe}) {
        SCOPED_TRACE(program);
        std::vector<std::string> argv = GetParam().operands;
        argv.insert(argv.begin(), program);
        Inherit inherit;
        inherit.name = "probe-name";
        Running running = launch(argv, inherit);
        const Outcome outcome = finish(running);
        if (GetParam().good) {
            EXPECT_EQ(outcome.out, banner(running.pid));
            EXPECT_EQ(outcome.err, "");
            EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status);
        } else {
            EXPECT_EQ(outcome.out, "");
            EXPECT_EQ(outcome.err, "Usage : probe-name <kib> [block]\n");
            EXPECT_TRUE(exited(outcome.status, 1)) << describe(outcome.status);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kib, Count,
    testing::Values(Operands{{"0"}, true}, Operands{{"1"}, true}, Operands{{"3"}, true},
                    Operands{{"0065536"}, true}, Operands{{}, false}, Operands{{"-1"}, false},
                    Operands{{"+1"}, false}, Operands{{"1.5"}, false}, Operands{{"12k"}, false},
                    Operands{{" 1"}, false}, Operands{{"1 "}, false}, Operands{{""}, false},
                    Operands{{"0x10"}, false},
                    // 2^54 KiB is 2^64 bytes; 2^64 KiB would wrap a 64-bit count to 0.
                    Operands{{"18014398509481984"}, false},
                    Operands{{"18446744073709551616"}, false},
                    Operands{{"99999999999999999999999"}, false}));

// The block size is from 1 byte to 1 GiB; a size of 0 KiB obtains no block at all.
INSTANTIATE_TEST_SUITE_P(
    Block, Count,
    testing::Values(Operands{{"1", "1"}, true}, Operands{{"1", "2"}, true},
                    Operands{{"3", "1000"}, true}, Operands{{"64", "1024"}, true},
                    Operands{{"64", "0004096"}, true}, Operands{{"1024", "1048576"}, true},
                    Operands{{"0", "1073741824"}, true}, Operands{{"1", "0"}, false},
                    Operands{{"1", "000"}, false}, Operands{{"1", "1073741825"}, false},
                    Operands{{"1", "18446744073709551617"}, false}, Operands{{"1", "-1024"}, false},
                    Operands{{"1", "+1024"}, false}, Operands{{"1", " 1024"}, false},
                    Operands{{"1", "1024 "}, false}, Operands{{"1", "4k"}, false},
                    Operands{{"1", "1e3"}, false}, Operands{{"1", ""}, false},
                    Operands{{"x", "1024"}, false}, Operands{{"1", "1024", "1"}, false},
                    Operands{{"1", "1024", ""}, false}));

// --- the probes that pause several times -------------------------------------

struct Pausing {
    std::string program;
    std::vector<std::string> operands;
    int pauses; // 0: the usage line
};

void PrintTo(const Pausing &p, std::ostream *os) {
    *os << p.program.substr(p.program.rfind('/') + 1);
    for (const std::string &operand : p.operands)
        *os << " '" << operand << "'";
}

// What each prints after its name when the operands are wrong.
std::string operand_names(const std::string &program) {
    if (program == mapped_probe || program == advised_probe || program == stacked_probe ||
        program == cached_probe || program == sparse_probe || program == promised_probe)
        return "<kib>";
    if (program == threaded_probe)
        return "<kib> [block [threads]]";
    return program == freed_probe ? "<kib> [block [step]]" : "<kib> [step]";
}

const std::string thp_setting = "/sys/kernel/mm/transparent_hugepage/enabled";

// Where the setting is never, advised refuses to start.
bool huge_pages_never() {
    const std::string setting = slurp(thp_setting);
    return setting.empty() || setting.find("[never]") != std::string::npos;
}

class Pauses : public testing::TestWithParam<Pausing> {};

// With its input at its end, each pause ends at once.
TEST_P(Pauses, EveryBannerOrUsage) {
    const Pausing &p = GetParam();
    std::vector<std::string> argv = p.operands;
    argv.insert(argv.begin(), p.program);
    Inherit inherit;
    inherit.name = "probe-name";
    Running running = launch(argv, inherit);
    const Outcome outcome = finish(running);
    if (p.pauses == 0) {
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "Usage : probe-name " + operand_names(p.program) + "\n");
        EXPECT_TRUE(exited(outcome.status, 1)) << describe(outcome.status);
        return;
    }
    if (p.program == promised_probe && !no_overcommit().empty()) {
        EXPECT_EQ(outcome.out, "");
        EXPECT_TRUE(exited(outcome.status, 1)) << describe(outcome.status);
        GTEST_SKIP() << no_overcommit();
    }
    if ((p.program == advised_probe || p.program == sparse_probe) && huge_pages_never()) {
        EXPECT_EQ(outcome.out, "");
        EXPECT_TRUE(exited(outcome.status, 1)) << describe(outcome.status);
        GTEST_SKIP() << "transparent huge pages are off: " << outcome.err;
    }
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status);
    std::string expected;
    std::string rest = outcome.out;
    for (int pause = 0; pause < p.pauses; pause++) {
        const pid_t pid = pid_in(rest);
        // The child of forked and of shared pauses beside it, under an id of its own.
        if ((p.program == forked_probe || p.program == shared_probe) && (pause == 1 || pause == 3))
            EXPECT_NE(pid, running.pid) << "pause " << pause;
        else
            EXPECT_EQ(pid, running.pid) << "pause " << pause;
        expected += banner(pid);
        rest = rest.substr(std::min(rest.size(), banner(pid).size()));
    }
    EXPECT_EQ(outcome.out, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Probes, Pauses,
    testing::Values(
        Pausing{forked_probe, {"0"}, 5}, Pausing{forked_probe, {"64"}, 5},
        Pausing{forked_probe, {"64", "1"}, 5}, Pausing{forked_probe, {"3", "1073741824"}, 5},
        Pausing{forked_probe, {}, 0}, Pausing{forked_probe, {"64", "0"}, 0},
        Pausing{forked_probe, {"64", "1073741825"}, 0},
        Pausing{forked_probe, {"64", "4096", "1"}, 0}, Pausing{forked_probe, {"-1"}, 0},
        Pausing{touched_probe, {"0"}, 4}, Pausing{touched_probe, {"64"}, 4},
        Pausing{touched_probe, {"5", "3"}, 4}, Pausing{touched_probe, {"64", "4k"}, 0},
        Pausing{touched_probe, {"1.5"}, 0}, Pausing{mapped_probe, {"0"}, 3},
        Pausing{mapped_probe, {"64"}, 3}, Pausing{mapped_probe, {"3"}, 3},
        Pausing{mapped_probe, {"64", "4096"}, 0}, Pausing{mapped_probe, {""}, 0},
        Pausing{freed_probe, {"0"}, 3}, Pausing{freed_probe, {"64"}, 3},
        Pausing{freed_probe, {"64", "1", "1"}, 3}, Pausing{freed_probe, {"64", "16384", "2"}, 3},
        Pausing{freed_probe, {"64", "1024", "100"}, 3},
        Pausing{freed_probe, {"64", "1024", "0"}, 0}, Pausing{freed_probe, {"64", "0"}, 0},
        Pausing{freed_probe, {"64", "1024", "1", "1"}, 0},
        Pausing{freed_probe, {"18014398509481984"}, 0}, Pausing{advised_probe, {"0"}, 4},
        Pausing{advised_probe, {"64"}, 4}, Pausing{advised_probe, {"4096"}, 4},
        Pausing{advised_probe, {"64", "4096"}, 0}, Pausing{advised_probe, {"x"}, 0},
        Pausing{threaded_probe, {"0"}, 1}, Pausing{threaded_probe, {"64"}, 1},
        Pausing{threaded_probe, {"64", "4"}, 1}, Pausing{threaded_probe, {"64", "1024", "1"}, 1},
        Pausing{threaded_probe, {"3", "1000", "16"}, 1},
        Pausing{threaded_probe, {"1", "1024", "1024"}, 1},
        Pausing{threaded_probe, {"64", "1024", "0"}, 0}, Pausing{threaded_probe, {"64", "0"}, 0},
        Pausing{threaded_probe, {"64", "1024", "4", "1"}, 0},
        Pausing{threaded_probe, {"64", "-4"}, 0}, Pausing{released_probe, {"0"}, 5},
        Pausing{released_probe, {"64"}, 5}, Pausing{released_probe, {"5", "3"}, 5},
        Pausing{released_probe, {"64", "0"}, 0}, Pausing{released_probe, {"1k"}, 0},
        Pausing{stacked_probe, {"0"}, 4}, Pausing{stacked_probe, {"64"}, 4},
        Pausing{stacked_probe, {"3"}, 4}, Pausing{stacked_probe, {"64", "4096"}, 0},
        Pausing{stacked_probe, {"+64"}, 0}, Pausing{promised_probe, {"0"}, 3},
        Pausing{promised_probe, {"64"}, 3}, Pausing{promised_probe, {"64", "1"}, 0},
        Pausing{promised_probe, {}, 0}, Pausing{shared_probe, {"0"}, 5},
        Pausing{shared_probe, {"64"}, 5}, Pausing{shared_probe, {"64", "1"}, 5},
        Pausing{shared_probe, {}, 0}, Pausing{shared_probe, {"64", "0"}, 0},
        Pausing{shared_probe, {"-1"}, 0}, Pausing{cached_probe, {"0"}, 3},
        Pausing{cached_probe, {"64"}, 3}, Pausing{cached_probe, {"3"}, 3},
        Pausing{cached_probe, {"64", "4096"}, 0}, Pausing{cached_probe, {"x"}, 0},
        Pausing{sparse_probe, {"0"}, 3}, Pausing{sparse_probe, {"64"}, 3},
        Pausing{sparse_probe, {"4100"}, 3}, Pausing{sparse_probe, {"64", "1"}, 0},
        Pausing{sparse_probe, {"-64"}, 0}));

// Where its probes may not have huge pages, memkit says so and runs the rest.
TEST(Report, LeavesHugePagesOutWhereThereAreNone) {
    const Outcome outcome = run({NO_HUGE_PAGES, memkit, "memkit", "-s", "1024", "-f", "csv"});
    EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status) << outcome.err;
    const std::string why =
        huge_pages_never()
            ? "transparent huge pages are off: " + thp_setting + " is '"
            : "transparent huge pages are off for this process (PR_SET_THP_DISABLE)\n";
    const std::string said = "memkit: huge_pages left out: " + why;
    EXPECT_EQ(outcome.err.substr(0, said.size()), said);
    EXPECT_EQ(outcome.out.find("\nhuge_pages,"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find("\npage_tables,"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("\nfreeing,"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("\narenas,"), std::string::npos) << outcome.out;
}

// Threads past 1024 are refused, with a message of their own, before any starts.
TEST(Threaded, RefusesMoreThan1024Threads) {
    Inherit inherit;
    inherit.name = "probe-name";
    const Outcome outcome = run({threaded_probe, "64", "1024", "1025"}, inherit);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "probe-name: 1025 threads are more than 1024\n");
    EXPECT_TRUE(exited(outcome.status, 1)) << describe(outcome.status);
}

// A process that may not have huge pages, by the setting or by its parent's
// prctl, is refused before anything is obtained: the figures would be another
// experiment's.
TEST(Advised, RefusesWhereHugePagesAreOff) {
    for (const std::string &probe : {advised_probe, sparse_probe}) {
        SCOPED_TRACE(probe);
        const Outcome outcome = run({NO_HUGE_PAGES, probe, "probe-name", "64"});
        EXPECT_EQ(outcome.out, "");
        const std::string refusal =
            huge_pages_never()
                ? "probe-name: transparent huge pages are off: " + thp_setting + " is '"
                : "probe-name: transparent huge pages are off for this process "
                  "(PR_SET_THP_DISABLE)\n";
        EXPECT_EQ(outcome.err.substr(0, refusal.size()), refusal);
        EXPECT_TRUE(exited(outcome.status, 1)) << describe(outcome.status);
    }
}

// The id of the process at the next pause, whose banner has been read.
pid_t at_pause(const Paused &paused) {
    const pid_t pid = next_pause(paused, 20);
    EXPECT_NE(pid, -1) << "no pause";
    return pid;
}

// The probes whose child pauses beside them.
const std::vector<std::string> forking_probes = {forked_probe, shared_probe};

// A child that waits for its parent, killed at any pause, ends too.
TEST(Forked, ChildEndsWithItsParent) {
    adopt_descendants();
    for (int at = 0; at < 4 * static_cast<int>(forking_probes.size()); at++) {
        const std::string &probe = forking_probes[static_cast<size_t>(at / 4)];
        const int pauses_passed = at % 4 + 1;
        SCOPED_TRACE(probe + ", " + std::to_string(pauses_passed) + " pauses passed");
        const Paused paused = pause_at_banner({probe, "64"});
        const pid_t parent = paused.pid;
        for (int pause = 0; pause < pauses_passed; pause++) {
            at_pause(paused);
            go_on(paused);
        }
        at_pause(paused);
        kill(parent, SIGKILL);
        int status = -1;
        ASSERT_TRUE(await_end(parent, 10, &status, nullptr));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << describe(status);
        EXPECT_TRUE(descendants_end_within(10)) << "the child outlived its parent";
        close(paused.input);
        close(paused.output);
    }
}

// A parent whose child is gone at a pause of both says so and ends with 1,
// once it is let go on, whether the child had handed over or not.
TEST(Forked, ParentEndsWithStatus1WhenTheChildIsGone) {
    adopt_descendants();
    // The pauses of both: right after the fork, and once the child has written.
    for (int at = 0; at < 2 * static_cast<int>(forking_probes.size()); at++) {
        const std::string &probe = forking_probes[static_cast<size_t>(at / 2)];
        const int pauses_passed = at % 2 == 0 ? 1 : 3;
        SCOPED_TRACE(probe + ", " + std::to_string(pauses_passed) + " pauses passed");
        int in[2], out[2], err[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        Inherit inherit;
        inherit.input = in[0];
        const Paused paused = {spawn({probe, "64"}, inherit, out[1], err[1]), in[1], out[0]};
        close(in[0]);
        close(out[1]);
        close(err[1]);
        for (int pause = 0; pause < pauses_passed; pause++) {
            at_pause(paused);
            go_on(paused);
        }
        const pid_t child = at_pause(paused);
        EXPECT_NE(child, paused.pid);
        EXPECT_EQ(at_pause(paused), paused.pid);
        kill(child, SIGKILL);
        // The parent may be gone before it takes them: no SIGPIPE for us.
        const sighandler_t before = signal(SIGPIPE, SIG_IGN);
        (void)!write(paused.input, "\n\n", 2);
        signal(SIGPIPE, before);
        close(paused.input);
        const std::string errors = read_some(err[0], std::string::npos, 10);
        close(err[0]);
        close(paused.output);
        int status = -1;
        ASSERT_TRUE(await_end(paused.pid, 10, &status, nullptr));
        EXPECT_TRUE(exited(status, 1)) << describe(status);
        EXPECT_EQ(errors, probe + ": the child process has gone\n");
        EXPECT_TRUE(descendants_end_within(10));
    }
}

// The file of mapped and of cached never has a name: interrupted anywhere,
// the probe leaves nothing.
TEST(FileProbes, LeaveNoFileBehindWhenInterrupted) {
    const Scratch scratch;
    Inherit inherit;
    inherit.environment = {"TMPDIR=" + scratch.path};
    for (const std::string &probe : {mapped_probe, cached_probe})
        for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGKILL})
            // -1: at once, while it may still be making its file.
            for (int pauses_passed = -1; pauses_passed < 3; pauses_passed++) {
                SCOPED_TRACE(probe + ", " + strsignal(signal) + " after " +
                             std::to_string(pauses_passed) + " pauses");
                int in[2], out[2];
                ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
                ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
                inherit.input = in[0];
                const Paused paused = {spawn({probe, "64"}, inherit, out[1], 2), in[1], out[0]};
                close(in[0]);
                close(out[1]);
                for (int pause = 0; pause <= pauses_passed; pause++) {
                    at_pause(paused);
                    if (pause < pauses_passed)
                        go_on(paused);
                }
                kill(paused.pid, signal);
                int status = -1;
                ASSERT_TRUE(await_end(paused.pid, 10, &status, nullptr));
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << describe(status);
                close(paused.input);
                close(paused.output);
                EXPECT_EQ(run({"/usr/bin/find", scratch.path, "-mindepth", "1"}).out, "");
            }
}

// --- the experiment report ---------------------------------------------------

const std::string usage =
    "Usage: memkit [-a ALLOCATOR,...] [-s KIB] [-p DIR] [-f table|csv|json|svg]\n"
    "              [-e EXPERIMENT,...] [-j N] [-w SECONDS] [-i MS] [-m pauses|time]\n"
    "              [-o FILE] [[--] COMMAND [ARG...]]\n";

TEST(Report, HelpIsItsUsageAndOptions) {
    for (const std::string option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        const Outcome outcome = run({memkit, option});
        EXPECT_EQ(outcome.out.substr(0, usage.size()), usage);
        for (const std::string described :
             {"-s KIB", "-p DIR", "-f FORM", "-e LIST", "-a LIST", "-j N", "-w SECONDS", "-i MS",
              "-m MODE", "-o FILE", "baseline,blocks,sweep,copy_on_write,", "Exit status"})
            EXPECT_NE(outcome.out.find(described), std::string::npos) << described;
        EXPECT_EQ(outcome.err, "");
        EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status);
    }
}

// Each letter: one that --help shows is in the usage line too and needs a
// value; any other is unknown.  -h, the help itself, is the one shown by its
// long name.
TEST(Report, TakesJustTheOptionsItShows) {
    const std::string help = run({memkit, "--help"}).out;
    std::string shown;
    for (const char letter :
         std::string("abcdefgijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")) {
        const std::string name = std::string("-") + letter;
        SCOPED_TRACE(name);
        const bool in_help = help.find("\n  " + name + " ") != std::string::npos;
        EXPECT_EQ(usage.find("[" + name + " ") != std::string::npos, in_help);
        if (in_help)
            shown += letter;
        const Outcome outcome = run({memkit, name});
        EXPECT_EQ(outcome.out, "");
        std::string said =
            in_help ? "option '" + name + "' needs a value\n" : "unknown option '" + name + "'\n";
        said += usage;
        EXPECT_EQ(outcome.err, "memkit: " + said);
        EXPECT_TRUE(exited(outcome.status, 1)) << describe(outcome.status);
    }
    EXPECT_EQ(shown, "aefijmopsw");
}

struct Refusal {
    std::vector<std::string> options;
    std::string message; // after "memkit: "
};

void PrintTo(const Refusal &r, std::ostream *os) {
    for (const std::string &option : r.options)
        *os << "'" << option << "' ";
}

class Refuses : public testing::TestWithParam<Refusal> {};

TEST_P(Refuses, WithItsNameAndStatus1BeforeStartingAnything) {
    std::vector<std::string> argv = GetParam().options;
    argv.insert(argv.begin(), memkit);
    const Outcome outcome = run(argv);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "memkit: " + GetParam().message);
    EXPECT_TRUE(exited(outcome.status, 1)) << describe(outcome.status);
}

const std::string size_rule = "the size is a whole number of KiB, at least 1: ";
const std::string allocators = "glibc, jemalloc, tcmalloc, mimalloc or a path to a shared object\n";
const std::string experiment_list = names_in_table();
const std::string workers_rule = "-j takes a whole number of probes, at least 1: ";
const std::string wait_rule = "-w takes a whole number of seconds, from 1 to 1000000: ";
const std::string experiments_only =
    "-s, -p, -e, -w and -j are the experiments'; a command takes -a, -f, -i, -m and -o\n";
const std::string commands_only = "-i, -m and -o are a command's, and none is given\n";
const std::string interval_rule = "-i takes a whole number of milliseconds, from 1 to 3600000: ";

INSTANTIATE_TEST_SUITE_P(
    Options, Refuses,
    testing::Values(
        Refusal{{"-x"}, "unknown option '-x'\n" + usage},
        Refusal{{"--size=1"}, "unknown option '--size=1'\n" + usage},
        Refusal{{"-s"}, "option '-s' needs a value\n" + usage},
        Refusal{{"-f"}, "option '-f' needs a value\n" + usage},
        Refusal{{"-s", "64", "true"}, experiments_only + usage},
        Refusal{{"-e", "blocks", "--", "true"}, experiments_only + usage},
        Refusal{{"-j", "2", "true"}, experiments_only + usage},
        Refusal{{"-i", "10"}, commands_only + usage},
        Refusal{{"-m", "time"}, commands_only + usage},
        Refusal{{"-o", "out"}, commands_only + usage},
        Refusal{{"-i", "0", "true"}, interval_rule + "'0'\n" + usage},
        Refusal{{"-i", "10ms", "true"}, interval_rule + "'10ms'\n" + usage},
        Refusal{{"-i", "3600001", "true"}, interval_rule + "'3600001'\n" + usage},
        Refusal{{"-m", "both", "true"}, "-m takes pauses or time: 'both'\n" + usage},
        Refusal{{"-o", "", "true"}, "-o names a file, and '' names none\n"},
        Refusal{{"-o", "/no/such/folder/out", "true"},
                "cannot open /no/such/folder/out for the command's output: No such file or "
                "directory\n"},
        Refusal{{"-s", "0"}, size_rule + "'0'\n"}, Refusal{{"-s", "000"}, size_rule + "'000'\n"},
        Refusal{{"-s", "-1"}, size_rule + "'-1'\n"}, Refusal{{"-s", "1k"}, size_rule + "'1k'\n"},
        Refusal{{"-s", ""}, size_rule + "''\n"},
        Refusal{{"-s", "18014398509481984"},
                "the size is too large, 2^64 bytes or more: '18014398509481984'\n"},
        Refusal{{"-s", "99999999999999999999999"},
                "the size is too large, 2^64 bytes or more: "
                "'99999999999999999999999'\n"},
        Refusal{{"-f", "xml"}, "the form is table, csv, json or svg: 'xml'\n"},
        Refusal{{"-e", "blocks,heap"},
                "no experiment is named 'heap'; they are " + experiment_list + "\n"},
        Refusal{{"-e", "blocks,"}, "no experiment is named ''; they are " + experiment_list + "\n"},
        Refusal{{"-e"}, "option '-e' needs a value\n" + usage},
        Refusal{{"-f", ""}, "the form is table, csv, json or svg: ''\n"},
        Refusal{{"-a"}, "option '-a' needs a value\n" + usage},
        Refusal{{"-j"}, "option '-j' needs a value\n" + usage},
        Refusal{{"-j", "0"}, workers_rule + "'0'\n" + usage},
        Refusal{{"-j0"}, workers_rule + "'0'\n" + usage},
        Refusal{{"-j", "-2"}, workers_rule + "'-2'\n" + usage},
        Refusal{{"-j", "2x"}, workers_rule + "'2x'\n" + usage},
        Refusal{{"-j", ""}, workers_rule + "''\n" + usage},
        Refusal{{"-j", "2147483648"}, workers_rule + "'2147483648'\n" + usage},
        Refusal{{"-w"}, "option '-w' needs a value\n" + usage},
        Refusal{{"-w", "0"}, wait_rule + "'0'\n" + usage},
        Refusal{{"-w", "1000001"}, wait_rule + "'1000001'\n" + usage},
        Refusal{{"-w", "1.5"}, wait_rule + "'1.5'\n" + usage},
        Refusal{{"-w", ""}, wait_rule + "''\n" + usage},
        // Joined to the probes' names, it would be the root folder.
        Refusal{{"-p", ""}, "-p names the probes' folder, and '' names none\n"},
        Refusal{{"-a", "glibc,nosuch"}, "unknown allocator 'nosuch': " + allocators},
        Refusal{{"-a", ""}, "unknown allocator '': " + allocators},
        Refusal{{"-a", "glibc,glibc"}, "allocator 'glibc' is 'glibc' again\n"},
        Refusal{{"-a", "/nonexistent/lib.so", "-f", "json"},
                "cannot preload /nonexistent/lib.so: No such file or directory\n"},
        Refusal{{"-a", "/bin/sh"},
                "cannot preload /bin/sh: not a shared object for this machine\n"}));

TEST(Report, SaysWhichProbeItCannotRun) {
    const Scratch scratch;
    const std::string none = scratch.path + "/none";
    const Outcome absent = run({memkit, "-p", none});
    EXPECT_EQ(absent.out, "");
    EXPECT_EQ(absent.err, "memkit: cannot run the probe " + none +
                              "/null: No such file or directory (-p names their folder)\n");
    EXPECT_TRUE(exited(absent.status, 1)) << describe(absent.status);

    link_to(null_probe, scratch.path + "/null");
    link_to(clean_probe, scratch.path + "/clean");
    write_file(scratch.path + "/dirty", "", 0644);
    const Outcome partial = run({memkit, "-p", scratch.path});
    EXPECT_EQ(partial.out, "");
    EXPECT_EQ(partial.err, "memkit: cannot run the probe " + scratch.path +
                               "/dirty: Permission denied (-p names their folder)\n");
    EXPECT_TRUE(exited(partial.status, 1)) << describe(partial.status);
}

struct Failure {
    const char *what;
    std::string clean_script;
    std::string message; // after "memkit: FOLDER/clean "
    bool measured;       // its row was printed at its pause
    bool waits = false;  // for the second that -w 1 gives it, not at once
};

class ProbeFails : public testing::TestWithParam<Failure> {};

TEST_P(ProbeFails, TheReportSaysHowAndEndsWithStatus1) {
    const Probes probes(GetParam().clean_script);
    for (const std::string form : {"csv", "json"}) {
        SCOPED_TRACE(form);
        const Outcome outcome =
            run({memkit, "-w", "1", "-p", probes.scratch.path, "-s", "64", "-f", form});
        EXPECT_EQ(outcome.err, "memkit: " + probes.scratch.path + "/clean " + GetParam().message +
                                   "memkit: the report is cut short\n");
        EXPECT_TRUE(exited(outcome.status, 1)) << describe(outcome.status);
        // 1 s for the pause, and none for 64 KiB; the rest of the report takes
        // a few milliseconds.
        if (GetParam().waits) {
            EXPECT_GE(outcome.seconds, 1);
        }
        EXPECT_LT(outcome.seconds, GetParam().waits ? 3 : 1);
        // The rows measured before it stand, and JSON is whole.
        const bool csv = form == "csv";
        EXPECT_NE(outcome.out.find(csv ? "\nbaseline,null," : "{\"experiment\": \"baseline\""),
                  std::string::npos)
            << outcome.out;
        const std::string clean_row = csv ? "\nblocks,clean,1024,"
                                          : "{\"experiment\": \"blocks\", \"probe\": \"clean\", "
                                            "\"block\": 1024,";
        EXPECT_EQ(outcome.out.find(clean_row) != std::string::npos, GetParam().measured)
            << outcome.out;
        if (!csv) {
            EXPECT_TRUE(whole_json(outcome.out)) << outcome.out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stages, ProbeFails,
    testing::Values(
        Failure{"before its pause", "#!/bin/sh\necho refused >&2; exit 3\n",
                "ended before its pause, with status 3\nrefused\n", false},
        Failure{"by a signal before its pause", "#!/bin/sh\nkill -KILL $$\n",
                "ended before its pause, with status 137\n", false},
        Failure{"after its pause",
                "#!/bin/sh\n" + banner_lines + "read line; echo late >&2; exit 4\n",
                "ended with status 4 after its pause\nlate\n", true},
        // Its input closed before the banner: it never waits to read it.
        Failure{"taking no input at its pause",
                "#!/bin/sh\nexec 0<&-\n" + banner_lines + "exec sleep 600\n",
                "took no input at its pause, and ended with status 137\n", false},
        Failure{"never waiting at its pause", "#!/bin/sh\n" + banner_lines + "exec sleep 600\n",
                "did not wait at its pause 'grown' within 1 s\n", false, true},
        Failure{"printing a banner without its last line",
                "#!/bin/sh\necho \"pid $$\"; echo ---; exec sleep 600\n",
                "printed no whole banner at its pause 'grown' within 1 s\n", false, true},
        // Its end, past memkit's buffer, is no line of a banner.
        Failure{"printing a line too long whose end reads as a banner's last",
                "#!/bin/sh\necho \"pid $$\"; printf '%04095d' 0; echo \"" +
                    std::string("press <Enter> when you're done") + "\"; exec sleep 600\n",
                "printed no whole banner at its pause 'grown' within 1 s\n", false, true},
        // What comes before its first line on the line makes it no banner's.
        Failure{"printing something before its banner on its first line",
                "#!/bin/sh\nprintf x\n" + banner_lines + "exec sleep 600\n",
                "printed no whole banner at its pause 'grown' within 1 s\n", false, true},
        Failure{"printing a NUL byte before its banner",
                "#!/bin/sh\nprintf '\\0'\n" + banner_lines + "exec sleep 600\n",
                "printed no whole banner at its pause 'grown' within 1 s\n", false, true},
        Failure{"naming another process in its banner",
                "#!/bin/sh\necho 'pid 1'; echo ---; echo go; "
                "echo \"press <Enter> when you're done\"\nexec sleep 600\n",
                "named process 1 in its banner at its pause 'grown', not itself\n", false},
        Failure{"never ending after its last pause",
                "#!/bin/sh\n" + banner_lines + "read line; exec sleep 600\n",
                "did not end within 1 s after its last pause 'grown'\n", true, true}));

// Whatever a probe writes on its errors before its count, however much, the
// count is found; what is no count is passed on, up to 16 KiB, and the rest
// said to be dropped.
TEST(Report, FindsACountAnywhereInWhatAProbeSays) {
    const Probes probes("#!/bin/sh\nyes chatter | head -c 70000 >&2\n"
                        "echo 'clean: 3 of 64 blocks could not be obtained' >&2\n" +
                        banner_lines + "read line\n");
    const Outcome outcome =
        run({memkit, "-p", probes.scratch.path, "-s", "64", "-f", "csv", "-e", "blocks"});
    EXPECT_TRUE(exited(outcome.status, 2)) << describe(outcome.status) << outcome.err;
    std::string kept;
    while (kept.size() < 16384)
        kept += "chatter\n";
    kept.resize(16384);
    const std::string path = probes.scratch.path + "/clean";
    const std::string dropped = "memkit: " + path + " wrote " + std::to_string(70000 - 16384) +
                                " bytes more on its standard error, dropped\n";
    // The count is the report's own, at most the blocks that the run obtains.
    for (const std::string &counted :
         {std::string("64 1024: 3 of 64"), std::string("64 4096: 3 of 16"),
          std::string("64 1048576: 1 of 1")})
        EXPECT_NE(outcome.err.find(std::string("memkit: clean ")
                                       .append(counted)
                                       .append(" blocks could not be obtained\n")
                                       .append(kept)
                                       .append(dropped)),
                  std::string::npos)
            << counted;
    EXPECT_EQ(outcome.err.find("clean: 3 of 64"), std::string::npos) << "the count passed on";
}

// A probe that leaves a process behind in its group, sleeping: the report
// ends it when the probe ends, as it would on any other way out.
TEST(Report, EndsWhatAProbeLeavesInItsGroup) {
    adopt_descendants();
    const Probes probes("#!/bin/sh\nsleep 600 &\n" + banner_lines + "read line\n");
    const Outcome outcome =
        run({memkit, "-p", probes.scratch.path, "-s", "64", "-f", "csv", "-e", "blocks"});
    EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status) << outcome.err;
    const bool alone = descendants_end_within(10);
    EXPECT_TRUE(alone) << "a probe's child outlived the report";
    if (!alone)
        end_descendants();
}

// A wait for the probes that fails ends the report, saying why, not a loop
// that spins.
TEST(Report, EndsWhenItCannotWaitForTheProbes) {
    if (sanitized)
        GTEST_SKIP() << "a sanitized memkit cannot be preloaded with another library: the "
                        "sanitizers' runtime must come first";
    adopt_descendants();
    // A copy: the build's folder may have a space in its name, which
    // LD_PRELOAD cannot hold.
    const Scratch scratch;
    const std::string library =
        write_file(scratch.path + "/libfailing_poll.so", slurp(FAILING_POLL), 0755);
    Inherit inherit;
    inherit.environment = {"LD_PRELOAD=" + library};
    const Outcome outcome = run({memkit, "-s", "64", "-f", "json"}, inherit, 10);
    EXPECT_TRUE(exited(outcome.status, 1)) << describe(outcome.status);
    EXPECT_EQ(outcome.err, "memkit: cannot wait for the probes: Cannot allocate memory\n"
                           "memkit: the report is cut short\n");
    EXPECT_EQ(outcome.out, "[\n]\n");
    EXPECT_TRUE(descendants_end_within(10)) << "a probe outlived the report";
}

// A FIFO given as an allocator is no shared object, and is not opened to
// wait for a writer.
TEST(Report, RefusesAFifoAsAnAllocator) {
    const Scratch scratch;
    const std::string fifo = scratch.path + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const Outcome outcome = run({memkit, "-a", fifo}, {}, 10);
    EXPECT_TRUE(exited(outcome.status, 1)) << describe(outcome.status);
    EXPECT_EQ(outcome.err,
              "memkit: cannot preload " + fifo + ": not a shared object for this machine\n");
    EXPECT_EQ(outcome.out, "");
}

// Run by a shell that sets the limit first (ulimit -s or -n).
Outcome run_limited(const std::string &limit, const std::vector<std::string> &options) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit " + limit + " && exec \"$0\" \"$@\"",
                                     memkit};
    argv.insert(argv.end(), options.begin(), options.end());
    return run(argv);
}

// A small stack is enough, and one too small is refused with its size,
// never a SIGSEGV.
TEST(Report, RunsOnASmallStackAndRefusesOneTooSmall) {
    const Outcome small = run_limited("-s 128", {"-s", "64", "-f", "csv", "-e", "blocks"});
    EXPECT_TRUE(exited(small.status, 0)) << describe(small.status) << small.err;
    EXPECT_NE(small.out.find("\nblocks,dirty,1048576,"), std::string::npos) << small.out;
    const Outcome tiny = run_limited("-s 32", {"-s", "64", "-f", "csv"});
    EXPECT_TRUE(exited(tiny.status, 1)) << describe(tiny.status);
    EXPECT_EQ(tiny.err, "memkit: the limit on its stack (ulimit -s) is 32 KiB: it needs 64 KiB\n");
    EXPECT_EQ(tiny.out, "");
}

// The stack that memkit says it needs is enough, wherever the kernel starts
// it: its start moves by up to some KiB from run to run.
TEST(Report, RunsOnTheStackItAsksFor) {
    if (sanitized)
        GTEST_SKIP() << "a sanitized build's frames are larger by their redzones";
    for (int attempt = 0; attempt < 10; attempt++) {
        SCOPED_TRACE(attempt);
        const Outcome outcome = run_limited("-s 64", {"-s", "64", "-f", "csv", "-e", "blocks"});
        ASSERT_TRUE(exited(outcome.status, 0)) << describe(outcome.status) << outcome.err;
    }
}

// Too few descriptors for a probe are said before anything is written: how
// many it has open, here three standard ones and the shell's others, and how
// many a probe takes.
TEST(Report, RefusesTooFewDescriptorsNamingThem) {
    for (const int limit : {10, 11, 12}) {
        SCOPED_TRACE(limit);
        const Outcome outcome =
            run_limited("-n " + std::to_string(limit), {"-s", "64", "-f", "csv"});
        EXPECT_TRUE(exited(outcome.status, 1)) << describe(outcome.status);
        EXPECT_EQ(outcome.out, "");
        const std::string start = "memkit: the limit on open files (ulimit -n) is " +
                                  std::to_string(limit) + ": it needs ";
        EXPECT_TRUE(outcome.err.starts_with(start)) << outcome.err;
        EXPECT_TRUE(
            outcome.err.ends_with(" open and 9 for a probe, 4 of its own and 5 to read its map\n"))
            << outcome.err;
    }
}

// Under a limit of hundreds, too, when most are taken already: the report
// is refused at its start, not cut short at a probe's map.
TEST(Report, RefusesTooFewDescriptorsLeftUnderALargeLimit) {
    const std::string fill =
        "ulimit -n 300 && for i in $(seq 3 296); do eval \"exec $i</dev/null\"; "
        "done && exec \"$0\" -s 64 -f csv";
    const Outcome outcome = run({"/bin/bash", "-c", fill, memkit});
    EXPECT_TRUE(exited(outcome.status, 1)) << describe(outcome.status) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(outcome.err.starts_with("memkit: the limit on open files (ulimit -n) is 300: it "
                                        "needs "))
        << outcome.err;
}

// Whether text is valid UTF-8 with no control character but line ends and tabs.
bool printable_utf8(const std::string &text) {
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    EXPECT_NE(utf8, nullptr);
    const locale_t before = uselocale(utf8);
    mbstate_t state{};
    bool printable = true;
    for (size_t at = 0; printable && at < text.size();) {
        wchar_t character = 0;
        const size_t length = mbrtowc(&character, text.data() + at, text.size() - at, &state);
        printable =
            length != 0 && length <= 4 &&
            (character == '\n' || character == '\t' ||
             (character >= 0x20 && character != 0x7f && (character < 0x80 || character > 0x9f)));
        at += length;
    }
    uselocale(before);
    freelocale(utf8);
    return printable;
}

// A path given with bytes that are no UTF-8, or control characters, and a
// folder whose name of many two-byte characters is longer than the picture's
// command line: every form is valid UTF-8 with no control character, JSON
// parses, and the picture is well-formed.
TEST(Report, ReplacesWhatNoFormTakes) {
    const Scratch scratch;
    std::string folder = scratch.path;
    for (int part = 0; part < 5; part++) {
        folder += "/";
        for (int character = 0; character < 100; character++)
            folder += "\u00fc";
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    }
    link_probes(folder);
    // A copy, not a link: the build's folder may have a space in its name,
    // which LD_PRELOAD cannot hold.
    const std::string library =
        write_file(scratch.path + "/lib\xff\x01\x7f\xc2\x85.so", slurp(PRELOADED), 0755);
    // Sanitized probes take no library preloaded before the sanitizers' own:
    // there the command line alone is tried.
    const std::string shown =
        sanitized ? "glibc" : scratch.path + "/lib\ufffd\ufffd\ufffd\ufffd.so";
    for (const std::string form : {"json", "csv", "table", "svg"}) {
        SCOPED_TRACE(form);
        const Outcome outcome =
            run({memkit, "-p", folder, "-a", sanitized ? "glibc" : library, "-s", "64", "-f", form,
                 "-e", form == "svg" ? "arenas" : "blocks"});
        EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status) << outcome.err;
        EXPECT_TRUE(printable_utf8(outcome.out)) << outcome.out;
        if (form == "json") {
            EXPECT_TRUE(whole_json(outcome.out)) << outcome.out;
            EXPECT_EQ(json_rows(outcome.out).at(0).at("allocator"), shown);
        } else if (form == "csv") {
            EXPECT_EQ(csv_rows(outcome.out).at(0).at("allocator"), shown);
        } else if (form == "svg") {
            std::vector<Element> elements;
            EXPECT_EQ(read_xml(outcome.out, &elements), "");
        } else if (!sanitized) {
            EXPECT_NE(outcome.out.find(shown), std::string::npos) << outcome.out;
        }
    }
}

// A pause of two processes, the other named in a banner of its own: one not
// in the probe's process group is said to be none of the probe's, and one
// gone, to be gone.
TEST(Report, SaysWhichOtherProcessOfAPauseIsNotTheProbes) {
    const std::string banner_of = "banner() { echo \"pid $1\"; echo ---; echo go; "
                                  "echo \"press <Enter> when you're done\"; }\n";
    const std::string first = "#!/bin/sh\n" + banner_of + "banner $$; read line\n";
    struct Other {
        const char *what;
        std::string named;   // the shell's words for its id
        std::string message; // after "memkit: FOLDER/forked"
    };
    for (const Other &other :
         {Other{"outside its group", "1",
                " named process 1 in its banner at its pause 'forked', not one of its process "
                "group\n"},
          Other{"gone", "$gone", ": its process "}}) {
        SCOPED_TRACE(other.what);
        const Probes probes(first + "true & gone=$!; wait\nbanner " + other.named +
                                "; banner $$; read line; exec sleep 600\n",
                            "forked");
        const Outcome outcome = run({memkit, "-w", "1", "-p", probes.scratch.path, "-s", "64", "-f",
                                     "csv", "-e", "copy_on_write"});
        EXPECT_TRUE(exited(outcome.status, 1)) << describe(outcome.status);
        const std::string start = "memkit: " + probes.scratch.path + "/forked" + other.message;
        EXPECT_TRUE(outcome.err.starts_with(start)) << outcome.err;
        if (other.named == "$gone") {
            EXPECT_NE(outcome.err.find(" was gone before its pause; it ended with status 137\n"),
                      std::string::npos)
                << outcome.err;
        }
        EXPECT_LT(outcome.seconds, 1) << "waited for a process that is not there";
    }
}

// A probe prints its banner before it waits: the row is of the probe as it
// waits, with all that it did after the banner.
TEST(Report, MeasuresAProbeOnceItWaitsAtItsPause) {
    // Quoted: the build may be in a folder whose name has spaces.
    const Probes probes("#!/bin/sh\nexec '" + std::string(LATE_READER) + "'\n");
    const Outcome outcome = run({memkit, "-p", probes.scratch.path, "-s", "64", "-f", "csv"});
    EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status) << outcome.err;
    for (const std::string block : {"1024,", "4096,", "16384,"}) {
        const size_t at = outcome.out.find("\nblocks,clean," + block);
        ASSERT_NE(at, std::string::npos) << outcome.out;
        // Size and Rss, after the six fields that name the row.
        const std::vector<long> figures =
            numbers_in(outcome.out.substr(at + 1 + 14 + block.size()));
        ASSERT_GE(figures.size(), 2u);
        EXPECT_GE(figures[1], 64 * 1024 - 64) << outcome.out.substr(at, 120);
    }
}

// A line of a banner longer than memkit's buffer, which it passes over.
TEST(Report, PassesOverABannerLineTooLongForItsBuffer) {
    const Probes probes("#!/bin/sh\necho \"pid $$\"; printf '%08000d\\n' 0; echo \"" +
                        std::string("press <Enter> when you're done") + "\"; read line\n");
    const Outcome outcome = run({memkit, "-p", probes.scratch.path, "-s", "64", "-f", "csv"});
    EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status) << outcome.err;
    for (const std::string block : {"1024,", "4096,", "16384,", "131072,", "1048576,"})
        EXPECT_NE(outcome.out.find("\nblocks,clean," + block), std::string::npos) << outcome.out;
}

// --- its own output --------------------------------------------------------

// The report's standard output: a file that is full, closed, or a pipe whose
// reader has gone, or goes once it has read a line, as "| head -1" does.
enum Sink { full_file, closed, dead_pipe, one_line };

struct Destination {
    const char *what;
    std::vector<std::string> options;
    Sink sink;
    bool pipe_ignored; // SIGPIPE ignored as well
    std::string error; // after "memkit: cannot write its output: "; none: killed by SIGPIPE
};

class WritesTo : public testing::TestWithParam<Destination> {};

// The probe it was running ends with it, and so does the status.
TEST_P(WritesTo, AFailedWriteIsAnError) {
    adopt_descendants();
    const Destination &d = GetParam();
    Inherit inherit;
    if (d.pipe_ignored)
        inherit.ignored = {SIGPIPE};
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >&-", memkit};
    if (d.sink == full_file)
        argv[2] = "exec \"$0\" \"$@\" >/dev/full";
    if (d.sink == dead_pipe || d.sink == one_line)
        argv = {memkit};
    argv.insert(argv.end(), d.options.begin(), d.options.end());
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    if (d.sink != one_line)
        close(out[0]);
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    Running report;
    report.pid = spawn(argv, inherit, out[1], err[1]);
    report.start = now();
    report.err = err[0];
    close(out[1]);
    close(err[1]);
    if (d.sink == one_line) {
        std::string line;
        char byte = 0;
        while (line.find('\n') == std::string::npos && read(out[0], &byte, 1) == 1)
            line += byte;
        close(out[0]);
    }
    const Outcome outcome = finish(report);
    if (d.error.empty()) {
        EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == SIGPIPE)
            << describe(outcome.status) << outcome.err;
    } else {
        EXPECT_EQ(outcome.err, "memkit: cannot write its output: " + d.error + "\n");
        EXPECT_TRUE(exited(outcome.status, 1)) << describe(outcome.status);
    }
    EXPECT_TRUE(descendants_end_within(10)) << "a probe outlived the report";
}

const std::vector<std::string> report_options = {"-s", "64", "-f", "csv"};
const std::vector<std::string> many_at_once = {"-j", "8", "-s", "1024", "-f", "csv"};

INSTANTIATE_TEST_SUITE_P(
    Report, WritesTo,
    testing::Values(
        Destination{"a full file", report_options, full_file, false, "No space left on device"},
        Destination{"closed", report_options, closed, false, "Bad file descriptor"},
        Destination{"closed, for --help", {"--help"}, closed, false, "Bad file descriptor"},
        Destination{"a pipe whose reader is gone", report_options, dead_pipe, false, ""},
        Destination{"a pipe whose reader is gone, SIGPIPE ignored", report_options, dead_pipe, true,
                    "Broken pipe"},
        Destination{"a pipe read to its first line", report_options, one_line, false, ""},
        Destination{"a pipe read to its first line, SIGPIPE ignored", report_options, one_line,
                    true, "Broken pipe"},
        Destination{"a pipe read to its first line, many probes running", many_at_once, one_line,
                    false, ""},
        Destination{"a pipe read to its first line, SIGPIPE ignored, many probes running",
                    many_at_once, one_line, true, "Broken pipe"}));

// The process waits on its output alone: poll() on two descriptors, the
// signals' and the output's, with no time limit.
bool waits_on_output(pid_t pid) {
    const std::string call = slurp("/proc/" + std::to_string(pid) + "/syscall");
    const std::vector<std::string> words = words_of(call);
    if (words.size() < 4 || words[2] != "0x2")
        return false;
    const long called = strtol(words[0].c_str(), nullptr, 10);
#ifdef SYS_poll
    // The time limit is an int, -1.
    if (called == SYS_poll)
        return (strtoull(words[3].c_str(), nullptr, 16) & 0xffffffff) == 0xffffffff;
#endif
    return called == SYS_ppoll && words[3] == "0x0";
}

// The report, in JSON, writing to a pipe of one page that nobody reads yet.
struct Blocked {
    Running report;
    int output = -1; // the pipe's end to read
};

Blocked blocked_on_output() {
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(fcntl(out[1], F_SETPIPE_SZ, 4096), 4096);
    int err[2];
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    Blocked blocked;
    blocked.report.pid = spawn({memkit, "-s", "64", "-f", "json"}, Inherit{}, out[1], err[1]);
    blocked.report.start = now();
    blocked.report.err = err[0];
    close(out[1]);
    close(err[1]);
    blocked.output = out[0];
    const double start = now();
    while (!waits_on_output(blocked.report.pid) && now() - start < 20)
        pause_briefly();
    EXPECT_TRUE(waits_on_output(blocked.report.pid)) << "the report never waits on its output";
    return blocked;
}

// The children that pid has not collected.
std::string children_of(pid_t pid) {
    const std::string id = std::to_string(pid);
    return slurp("/proc/" + id + "/task/" + id + "/children");
}

// An ending signal ends the probe at once, even while the report waits for
// its reader; the report then writes the rest of its line and the end of
// the list before it ends by the signal, a second signal or not, if the
// reader takes them within about a second, and otherwise ends without them,
// saying so.
TEST(Report, EndsByASignalWhileItWaitsOnItsOutput) {
    adopt_descendants();
    enum Reader { reads, reads_after_a_second_signal, never_reads };
    for (const Reader reader : {reads, reads_after_a_second_signal, never_reads}) {
        SCOPED_TRACE(reader == reads                         ? "the output read after the signal"
                     : reader == reads_after_a_second_signal ? "a second signal, then read"
                                                             : "the output never read");
        Blocked blocked = blocked_on_output();
        kill(blocked.report.pid, SIGTERM);
        const double signalled = now();
        while (!children_of(blocked.report.pid).empty() && now() - signalled < 10)
            pause_briefly();
        EXPECT_EQ(children_of(blocked.report.pid), "") << "the probe still runs";
        if (reader == reads_after_a_second_signal)
            kill(blocked.report.pid, SIGTERM);
        std::string json;
        if (reader != never_reads)
            json = read_some(blocked.output, std::string::npos, 20);
        // Open, but not read: the report's own limit ends its wait.
        const Outcome outcome = finish(blocked.report);
        close(blocked.output);
        EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == SIGTERM)
            << describe(outcome.status) << outcome.err;
        if (reader == never_reads) {
            EXPECT_LT(now() - signalled, 5);
            EXPECT_EQ(outcome.err, "memkit: the reader did not take the rest of the output "
                                   "within a second: it ends without the rest of its line and "
                                   "the end of the list\nmemkit: the report is cut short by "
                                   "SIGTERM\n");
        } else {
            EXPECT_EQ(outcome.err, "memkit: the report is cut short by SIGTERM\n");
            EXPECT_TRUE(whole_json(json)) << json;
        }
        EXPECT_TRUE(descendants_end_within(10)) << "a probe outlived the report";
    }
}

// The experiments named run alone, in their own order, after the baseline;
// the probes of the others are not even looked for.
TEST(Report, RunsTheExperimentsNamed) {
    const Probes probes("", "dirty");
    unlink((probes.scratch.path + "/dirty").c_str());
    const Outcome outcome = run({memkit, "-p", probes.scratch.path, "-s", "64", "-f", "csv", "-e",
                                 "freeing,touching,baseline"});
    EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status) << outcome.err;
    std::vector<std::string> experiments;
    for (size_t at = outcome.out.find('\n'); at != std::string::npos && at + 1 < outcome.out.size();
         at = outcome.out.find('\n', at + 1)) {
        const std::string name = outcome.out.substr(at + 1, outcome.out.find(',', at) - at - 1);
        if (experiments.empty() || experiments.back() != name)
            experiments.push_back(name);
    }
    EXPECT_EQ(experiments, (std::vector<std::string>{"baseline", "touching", "freeing"}));
}

// A line of CSV, split at its commas.
std::vector<std::string> fields_of(const std::string &line) {
    std::vector<std::string> fields(1);
    for (const char character : line)
        if (character == ',')
            fields.emplace_back();
        else
            fields.back() += character;
    return fields;
}

// Blocks that a probe could not obtain again before a later pause count
// there, as they do before its first.
TEST(Report, CountsBlocksMissingBeforeALaterPause) {
    const Probes probes("#!/bin/sh\n" + banner_lines + "read line\n" + banner_lines +
                            "read line\necho 'freed: 5 of 64 blocks could not be obtained' >&2\n" +
                            banner_lines + "read line\n",
                        "freed");
    const Outcome outcome = run({memkit, "-p", probes.scratch.path, "-s", "64", "-f", "csv"});
    EXPECT_TRUE(exited(outcome.status, 2)) << describe(outcome.status) << outcome.err;
    // The count is the report's own: the fake tells 5 of 64 for every block size.
    for (const char *operands : {"64 1024 1", "64 1024 2"})
        EXPECT_NE(outcome.err.find(std::string("memkit: freed ") + operands +
                                   ": 5 of 64 blocks could not be obtained\n"),
                  std::string::npos)
            << outcome.err;
    EXPECT_NE(outcome.err.find("memkit: freed 64 16384 2: 4 of 4 blocks could not be obtained\n"),
              std::string::npos)
        << outcome.err;
    // The rows before that pause obtained all; the row at it, all but 5.
    const std::vector<std::string> names = fields_of(outcome.out.substr(0, outcome.out.find('\n')));
    const auto column = [&](const std::string &name) {
        return std::find(names.begin(), names.end(), name) - names.begin();
    };
    for (const std::string &row : {std::string("trimmed"), std::string("calloc again")}) {
        const size_t at = outcome.out.find("\nfreeing,freed,1024,1,");
        ASSERT_NE(at, std::string::npos) << outcome.out;
        const size_t start = outcome.out.find("," + row + ",probe,", at);
        ASSERT_NE(start, std::string::npos) << outcome.out;
        const size_t line_start = outcome.out.rfind('\n', start) + 1;
        const std::vector<std::string> values = fields_of(
            outcome.out.substr(line_start, outcome.out.find('\n', line_start) - line_start));
        ASSERT_EQ(values.size(), names.size());
        const std::string counts = values[static_cast<size_t>(column("blocks_obtained"))] + " " +
                                   values[static_cast<size_t>(column("blocks_missing"))] + " " +
                                   values[static_cast<size_t>(column("allocator"))];
        EXPECT_EQ(counts, row == "trimmed" ? "64 0 glibc" : "59 5 glibc");
    }
}

// The id of a child of pid that runs sleep, or -1, from the kernel's own list.
pid_t sleeping_child(pid_t pid) {
    const std::string id = std::to_string(pid);
    const std::string children = "/proc/" + id + "/task/" + id + "/children";
    for (const long child : numbers_in(slurp(children)))
        if (slurp("/proc/" + std::to_string(child) + "/stat").find(" (sleep) ") !=
            std::string::npos)
            return static_cast<pid_t>(child);
    return -1;
}

// The report ended by the signal, and nothing that it started is left: any
// orphan would be ours to reap.
void ends_by_leaving_nothing(Running &report, int signal) {
    kill(report.pid, signal);
    const Outcome outcome = finish(report);
    EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == signal)
        << describe(outcome.status) << outcome.err;
    EXPECT_TRUE(descendants_end_within(10)) << "a probe outlived the report";
}

// Stand-ins for clean that hold the report at one stage until it is signalled.
struct Stage {
    const char *what;
    std::string clean_script;
    std::string reached; // what the report prints once it is there
};

class Interrupted : public testing::TestWithParam<Stage> {};

TEST_P(Interrupted, LeavesNothingBehind) {
    adopt_descendants();
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGKILL})
        for (const std::string workers : {"-j1", "-j8"}) {
            SCOPED_TRACE(std::string(strsignal(signal)) + " " + workers);
            const Probes probes(GetParam().clean_script);
            Running report =
                launch({memkit, workers, "-p", probes.scratch.path, "-s", "64", "-f", "csv"});
            ASSERT_TRUE(await_output(report, &Outcome::out, GetParam().reached, 10))
                << report.outcome.out << report.outcome.err;
            // The stand-in is running, not about to start.
            pid_t probe = -1;
            const double start = now();
            while ((probe = sleeping_child(report.pid)) == -1 && now() - start < 10)
                pause_briefly();
            ASSERT_NE(probe, -1) << "the stand-in does not run";
            ends_by_leaving_nothing(report, signal);
        }
}

INSTANTIATE_TEST_SUITE_P(
    Report, Interrupted,
    testing::Values(Stage{"waiting for a banner", "#!/bin/sh\nexec sleep 600\n", "baseline,"},
                    Stage{"waiting for the probe to read at its pause",
                          "#!/bin/sh\n" + banner_lines + "exec sleep 600\n", "baseline,"},
                    Stage{"waiting for the end after the pause",
                          "#!/bin/sh\n" + banner_lines + "read line; exec sleep 600\n",
                          "blocks,clean,"}));

// In the experiments whose probes fork or make a file, wherever the signal
// finds them: no child of forked and no file of mapped is left.
TEST(Report, LeavesNothingBehindWhenInterruptedInAnExperiment) {
    adopt_descendants();
    const Scratch scratch;
    Inherit inherit;
    inherit.environment = {"TMPDIR=" + scratch.path};
    for (const std::string experiment : {"copy_on_write,", "file_mappings,", "freeing,"})
        for (const int signal : {SIGTERM, SIGKILL}) {
            SCOPED_TRACE(experiment + " " + strsignal(signal));
            // One probe at a time, so that the experiment's own run when it shows.
            Running report = launch({memkit, "-j", "1", "-s", "1024", "-f", "csv"}, inherit);
            ASSERT_TRUE(await_output(report, &Outcome::out, "\n" + experiment, 20))
                << report.outcome.out << report.outcome.err;
            ends_by_leaving_nothing(report, signal);
            EXPECT_EQ(run({"/usr/bin/find", scratch.path, "-mindepth", "1"}).out, "");
        }
}

// A signal ignored by whoever started the report stays ignored; the others
// still end it.
TEST(Report, KeepsIgnoringWhatItWasStartedIgnoring) {
    adopt_descendants();
    const Probes probes("#!/bin/sh\nexec sleep 600\n");
    Inherit inherit;
    inherit.ignored = {SIGINT};
    Running report = launch({memkit, "-p", probes.scratch.path, "-s", "64", "-f", "csv"}, inherit);
    ASSERT_TRUE(await_output(report, &Outcome::out, "baseline,", 10)) << report.outcome.err;
    // Had it heard SIGINT, it would end by that: pending signals are taken
    // lowest first, and SIGINT comes before SIGTERM both in number and in time.
    kill(report.pid, SIGINT);
    ends_by_leaving_nothing(report, SIGTERM);
}

// Installed, the report finds the probes in ../libexec/runbound from its own folder.
TEST(Report, FindsTheProbesWhereTheyAreInstalled) {
    const Scratch prefix;
    const std::string bin = prefix.path + "/bin", probes = prefix.path + "/libexec/runbound";
    for (const std::string &folder : {bin, prefix.path + "/libexec", probes})
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << folder;
    write_file(bin + "/memkit", slurp(memkit), 0755);
    link_probes(probes);
    const Outcome outcome = run({bin + "/memkit", "-s", "64", "-f", "csv"});
    EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status) << outcome.err;
    EXPECT_NE(outcome.out.find("\nblocks,dirty,1048576,,grown,probe,"), std::string::npos)
        << outcome.out;
}

// Its output as well: whole lines, and in JSON a document that parses.
TEST(Report, LeavesNothingBehindWhenInterruptedAtAnyMoment) {
    adopt_descendants();
    const int signals[] = {SIGTERM, SIGINT, SIGHUP};
    // A whole report at this size takes some tens of milliseconds; the
    // signal comes at a later moment of it each time, from the very start on,
    // with one probe at a time and with many.
    const char *workers[] = {"-j1", "-j8", "-j32"};
    // A signal after the last line ends memkit all the same, with nothing
    // cut short to say: its output is then as long as a whole report's.
    std::map<std::string, size_t> whole_lines;
    for (const std::string form : {"json", "table"}) {
        const Outcome whole = run({memkit, "-s", "1024", "-f", form});
        ASSERT_TRUE(exited(whole.status, 0)) << describe(whole.status) << whole.err;
        whole_lines[form] = lines_of(whole.out).size();
    }
    std::vector<Interruption> interruptions;
    interruptions.reserve(120);
    for (int moment = 0; moment < 120; moment++)
        interruptions.push_back({{memkit, workers[moment / 2 % 3], "-s", "1024", "-f",
                                  moment % 2 == 0 ? "json" : "table"},
                                 signals[moment % 3],
                                 static_cast<double>(moment) / 2});
    const int interrupted =
        interrupt_each(interruptions, [&](const Interruption &at, const Outcome &outcome) {
            // Unless the signal came before the report had begun.
            if (!exited(outcome.status, 0) && !outcome.out.empty()) {
                if (outcome.err.empty())
                    EXPECT_EQ(lines_of(outcome.out).size(), whole_lines.at(at.argv.back()))
                        << outcome.out;
                else
                    EXPECT_EQ(outcome.err, std::string("memkit: the report is cut short by SIG") +
                                               sigabbrev_np(at.signal) + "\n");
            }
            if (at.argv.back() == "json" && !outcome.out.empty()) {
                EXPECT_TRUE(whole_json(outcome.out)) << outcome.out;
            }
            EXPECT_TRUE(outcome.out.empty() || outcome.out.back() == '\n') << outcome.out;
        });
    EXPECT_GT(interrupted, 0);
}

// A second signal, while the first ends the probe and the rest of the output
// is written, leaves JSON a document that parses, or empty.  The probes of
// 8 MiB take a while to end, and the report half a second in all.
TEST(Report, TwoSignalsLeaveJsonWhole) {
    adopt_descendants();
    std::vector<Interruption> interruptions;
    interruptions.reserve(36);
    const double apart[] = {0.5, 1, 2};
    for (int moment = 0; moment < 36; moment++)
        interruptions.push_back(
            {{memkit, "-s", "8192", "-f", "json"}, SIGINT, moment * 14.0, apart[moment % 3]});
    const int interrupted =
        interrupt_each(interruptions, [](const Interruption &, const Outcome &outcome) {
            EXPECT_TRUE(outcome.out.empty() || whole_json(outcome.out)) << outcome.out;
        });
    EXPECT_GT(interrupted, 0);
}

// Every signal whose default ends a process without a core dump, but
// SIGPIPE, ends the report as SIGTERM does, its JSON whole.
TEST(Report, EveryEndingSignalLeavesJsonWhole) {
    adopt_descendants();
    const int signals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGUSR1,
                           SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF};
    std::vector<Interruption> interruptions;
    interruptions.reserve(45);
    for (int moment = 0; moment < 45; moment++)
        interruptions.push_back(
            {{memkit, "-s", "1024", "-f", "json"}, signals[moment % 9], 5 + moment * 0.5});
    const int interrupted =
        interrupt_each(interruptions, [](const Interruption &at, const Outcome &outcome) {
            if (outcome.out.empty())
                return;
            EXPECT_TRUE(whole_json(outcome.out)) << outcome.out;
            if (!exited(outcome.status, 0) && !outcome.err.empty()) {
                EXPECT_EQ(outcome.err, std::string("memkit: the report is cut short by SIG") +
                                           sigabbrev_np(at.signal) + "\n");
            }
        });
    EXPECT_GT(interrupted, 0);
}

// Whether the process has the smaps of a process of that name open, as
// memkit has while it reads a probe's map.
bool reads_smaps_of(pid_t pid, const std::string &name) {
    std::error_code error;
    const std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", error);
    return std::any_of(begin(fds), end(fds), [&](const std::filesystem::directory_entry &fd) {
        std::error_code unread;
        const std::string path = std::filesystem::read_symlink(fd.path(), unread).string();
        return path.starts_with("/proc/") && path.ends_with("/smaps") &&
               slurp(path.substr(0, path.size() - 5) + "comm") == name + "\n";
    });
}

// Whether memkit has caught an ending signal and holds its relay, blocked,
// for where it waits: SIGRTMIN among the process's pending signals.
bool holds_a_relay(pid_t pid) {
    const std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("\nShdPnd:");
    if (at == std::string::npos)
        return false;
    const unsigned long long pending = strtoull(status.c_str() + at + 8, nullptr, 16);
    return ((pending >> (SIGRTMIN - 1)) & 1) != 0;
}

// Whether the process has ended, not yet collected.
bool has_ended(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// memkit started on the probes whose clean has a long map, once it reads
// that map, or after 20 s.
Running reading_the_long_map(const Probes &probes) {
    Running report = launch(
        {memkit, "-j", "1", "-p", probes.scratch.path, "-s", "64", "-e", "blocks", "-f", "json"});
    const double start = now();
    while (!reads_smaps_of(report.pid, "clean") && now() - start < 20)
        sched_yield();
    return report;
}

// Two signals while the report reads a long map, the second of a lower
// number, sent once the first is caught: two pending before it runs would
// come lowest first.  It ends by the first, which it took as it came, though
// both were pending by the time it could wait for them.
TEST(Report, EndsByTheSignalThatCameFirst) {
    adopt_descendants();
    // A copy in clean's place: the build's folder may have a space.
    const Probes probes(slurp(MANY_MAPS));
    const int pairs[][2] = {{SIGTERM, SIGHUP}, {SIGUSR2, SIGINT}, {SIGPROF, SIGQUIT}};
    for (const auto &pair : pairs) {
        SCOPED_TRACE(std::string(strsignal(pair[0])) + ", then " + strsignal(pair[1]));
        Running report = reading_the_long_map(probes);
        ASSERT_TRUE(reads_smaps_of(report.pid, "clean")) << "it never reads the long map";
        kill(report.pid, pair[0]);
        const double sent = now();
        while (!holds_a_relay(report.pid) && !has_ended(report.pid) && now() - sent < 20)
            sched_yield();
        kill(report.pid, pair[1]);
        const Outcome outcome = finish(report);
        EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == pair[0])
            << describe(outcome.status) << outcome.err;
        EXPECT_EQ(outcome.err, std::string("memkit: the report is cut short by SIG") +
                                   sigabbrev_np(pair[0]) + "\n");
        EXPECT_TRUE(whole_json(outcome.out)) << outcome.out;
        EXPECT_TRUE(descendants_end_within(10)) << "a probe outlived the report";
    }
}

// SIGRTMIN is memkit's own relay; from anyone else, sent by kill or queued
// with the number of another signal, it is itself: it ends the report, the
// probe first, by SIGRTMIN and not by the number it carries.
TEST(Report, TakesAnOutsideRelaySignalAsItself) {
    adopt_descendants();
    const Probes probes(slurp(MANY_MAPS));
    for (const int carried : {0, SIGKILL, SIGTERM, 1000}) {
        SCOPED_TRACE(carried == 0 ? "sent by kill" : "queued with " + std::to_string(carried));
        Running report = reading_the_long_map(probes);
        ASSERT_TRUE(reads_smaps_of(report.pid, "clean")) << "it never reads the long map";
        if (carried == 0) {
            kill(report.pid, SIGRTMIN);
        } else {
            sigval value{};
            value.sival_int = carried;
            sigqueue(report.pid, SIGRTMIN, value);
        }
        const Outcome outcome = finish(report);
        EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == SIGRTMIN)
            << describe(outcome.status) << outcome.err;
        EXPECT_EQ(outcome.err, "memkit: the report is cut short by SIGRTMIN\n");
        EXPECT_TRUE(whole_json(outcome.out)) << outcome.out;
        EXPECT_TRUE(descendants_end_within(10)) << "a probe outlived the report";
    }
}

// A picture longer than what a write takes at once, cut short by SIGTERM
// while a slow reader takes it: the rest is written all the same, and the
// document parses.
TEST(Report, LeavesThePictureWholeWhenCutShortWhileItIsWritten) {
    if (sanitized)
        GTEST_SKIP() << "a sanitized build's probes take no library preloaded before its runtime";
    adopt_descendants();
    int out[2], err[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(out[1], F_SETPIPE_SZ, 4096), 4096);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    // A copy: the build's folder may have a space or a comma, which the list
    // of allocators and LD_PRELOAD cannot hold.
    const Scratch scratch;
    const std::string library = write_file(scratch.path + "/preloaded.so", slurp(PRELOADED), 0644);
    Running report;
    // Two allocators: more than 64 KiB of picture.
    report.pid = spawn({memkit, "-s", "64", "-f", "svg", "-a", "glibc," + library}, Inherit{},
                       out[1], err[1]);
    report.start = now();
    report.err = err[0];
    close(out[1]);
    close(err[1]);
    // The picture is all the output: once a page of it has come, it is being written.
    std::string svg = read_some(out[0], 4096, 20);
    if (svg.size() != 4096) {
        close(out[0]);
        ADD_FAILURE() << "no page of the picture came: " << finish(report).err;
        return;
    }
    kill(report.pid, SIGTERM);
    for (std::string part; !(part = read_some(out[0], 4096, 5)).empty();) {
        svg += part;
        const timespec slowly = {0, 5000000};
        nanosleep(&slowly, nullptr);
    }
    close(out[0]);
    const Outcome outcome = finish(report);
    EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == SIGTERM)
        << describe(outcome.status) << outcome.err;
    EXPECT_EQ(outcome.err, "memkit: the report is cut short by SIGTERM\n");
    EXPECT_GT(svg.size(), size_t{65536});
    std::vector<Element> elements;
    EXPECT_EQ(read_xml(svg, &elements), "") << svg.substr(svg.size() - 200);
    EXPECT_TRUE(descendants_end_within(10)) << "a probe outlived the report";
}

// Past the limit on a file's size the write fails as any other: said, with
// status 1, and no SIGXFSZ; the output ends at the last line end that fits.
TEST(Report, SaysAFileTooLargeForItsLimit) {
    const Scratch scratch;
    const std::string file = scratch.path + "/out";
    for (const std::string form : {"csv", "table"}) {
        SCOPED_TRACE(form);
        const Outcome outcome = run({"/bin/sh", "-c", "ulimit -f 4 && exec \"$0\" \"$@\" >" + file,
                                     memkit, "-s", "64", "-f", form});
        EXPECT_TRUE(exited(outcome.status, 1)) << describe(outcome.status) << outcome.err;
        EXPECT_EQ(outcome.err, "memkit: cannot write its output: File too large\n");
        const std::string written = slurp(file);
        // 4 blocks: 4 KiB, or 2 KiB where the shell counts blocks of 512 bytes.
        EXPECT_GT(written.size(), 1024U);
        EXPECT_LE(written.size(), 4096U);
        EXPECT_EQ(written.back(), '\n') << written;
    }
}

// The rows of a report in CSV with what varies from run to run masked: the
// faults by a few, LazyFree by the kernel's batches of pages still to count; and
// in a sanitized build, whose runtime maps memory of its own as it goes, every
// figure of the map.
bool varies(const std::string &name) {
    static const std::vector<std::string> map_figures = {
        "Size",          "Rss",           "Pss",       "Shared_Clean",  "Shared_Dirty",
        "Private_Clean", "Private_Dirty", "Anonymous", "AnonHugePages", "VmSize",
        "Reserved",      "VmPTE",         "RssShmem",  "Pss_Shmem"};
    return name == "minor_faults" || name == "major_faults" || name == "LazyFree" ||
           (sanitized &&
            std::find(map_figures.begin(), map_figures.end(), name) != map_figures.end());
}

std::string steady_rows(const std::string &csv) {
    const std::vector<std::string> names = fields_of(csv.substr(0, csv.find('\n')));
    std::string steady;
    for (size_t start = 0; start < csv.size();) {
        const size_t end = csv.find('\n', start);
        std::vector<std::string> fields = fields_of(csv.substr(start, end - start));
        for (size_t at = 0; at < fields.size() && at < names.size(); at++)
            if (start != 0 && varies(names[at]))
                fields[at].assign(1, '*');
        for (const std::string &field : fields)
            steady += field + ",";
        steady += "\n";
        start = end == std::string::npos ? csv.size() : end + 1;
    }
    return steady;
}

TEST(Report, ManyAtATimeGiveTheRowsOfOneAtATime) {
    const Outcome one = run({memkit, "-j", "1", "-s", "1024", "-f", "csv"});
    ASSERT_TRUE(exited(one.status, 0)) << describe(one.status) << one.err;
    ASSERT_NE(one.out.find("\nlazy_free,"), std::string::npos) << one.out;
    for (const std::vector<std::string> &workers :
         {std::vector<std::string>{}, {"-j4"}, {"-j", "32"}}) {
        SCOPED_TRACE(workers.empty() ? "as many as the CPUs" : workers.back());
        std::vector<std::string> argv = {memkit, "-s", "1024", "-f", "csv"};
        argv.insert(argv.end(), workers.begin(), workers.end());
        const Outcome many = run(argv);
        EXPECT_TRUE(exited(many.status, 0)) << describe(many.status) << many.err;
        EXPECT_EQ(steady_rows(many.out), steady_rows(one.out));
        EXPECT_EQ(many.err, one.err);
    }
}

// Stand-ins for clean and dirty, which obtain nothing but note how many of
// them run when each starts, are run as if they obtained what the size says.
TEST(Report, RunsNoMoreAtOnceThanTheMemoryAffords) {
    const CountingProbes counting;
    long available = 0;
    const std::string meminfo = slurp("/proc/meminfo");
    const size_t at = meminfo.find("MemAvailable:");
    ASSERT_NE(at, std::string::npos);
    available = numbers_in(meminfo.substr(at, meminfo.find('\n', at) - at)).at(0);
    // Two of these would take more than is available; one fits.
    const std::string fits_once = std::to_string(available / 3 * 2);
    for (const std::string &size : {std::string("64"), fits_once}) {
        SCOPED_TRACE(size);
        long most = 0;
        ASSERT_NO_FATAL_FAILURE(most_at_once(
            counting,
            {memkit, "-j", "8", "-p", counting.probes.scratch.path, "-s", size, "-e", "blocks"},
            &most));
        if (size == "64")
            EXPECT_GT(most, 1);
        else
            EXPECT_EQ(most, 1);
        EXPECT_LE(most, 8);
    }
}

// As an ordinary user under a limit on processes (ulimit -u), the probes
// that run at once, their threads counted, are no more than it leaves room
// for: the report is whole.
TEST(Report, RunsNoMoreAtOnceThanTheLimitOnProcessesLeaves) {
    if (access("/usr/bin/prlimit", X_OK) != 0)
        GTEST_SKIP() << "no prlimit to set the limit";
    // The limit counts every process of the user: one whose other processes
    // start and end beside the test, as the other tests' do, may meet it.
    // The kernel does not hold root to it: root runs memkit as a user of its
    // own, whom no other process is.
    if (getuid() != 0)
        GTEST_SKIP() << "only root can run memkit as a user that runs nothing else";
    if (access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "no setpriv to run as an ordinary user";
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=2147483000", "--regid=2147483000",
                                     "--clear-groups"};
    // Copies that this user may run, wherever the build is: memkit finds the
    // probes in its own folder.
    const Scratch copies;
    ASSERT_EQ(chmod(copies.path.c_str(), 0755), 0);
    const std::string program = write_file(copies.path + "/memkit", slurp(memkit), 0755);
    for (const std::string &name : probe_names())
        write_file(copies.path + "/" + name, slurp(probe_path(name)), 0755);
    const std::vector<std::string> limited = {
        "/usr/bin/prlimit", "--nproc=16", program, "-j", "64", "-s", "64", "-f", "csv"};
    argv.insert(argv.end(), limited.begin(), limited.end());
    const Outcome outcome = run(argv);
    EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status) << outcome.err;
    EXPECT_NE(outcome.out.find("\nlazy_free,"), std::string::npos) << outcome.out;
}

// blocks and sweep both run clean and dirty at 1, 4, 16, 128 KiB and 1 MiB:
// stand-ins that note each run show those run once, their rows in both.
TEST(Report, MeasuresARowThatTwoExperimentsShowOnce) {
    const Scratch scratch;
    const std::string log = scratch.path + "/runs";
    const std::string script =
        "#!/bin/sh\necho \"${0##*/} $*\" >>" + log + "\n" + banner_lines + "read line\n";
    const Probes probes(script);
    // A link to the real probe: not to be written through.
    unlink((probes.scratch.path + "/dirty").c_str());
    write_file(probes.scratch.path + "/dirty", script, 0755);
    const Outcome outcome =
        run({memkit, "-p", probes.scratch.path, "-s", "64", "-f", "csv", "-e", "sweep,blocks"});
    EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status) << outcome.err;
    const std::string runs = slurp(log);
    std::vector<std::string> lines;
    for (size_t start = 0, end = 0; (end = runs.find('\n', start)) != std::string::npos;
         start = end + 1)
        lines.push_back(runs.substr(start, end - start));
    std::vector<std::string> distinct = lines;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_EQ(lines.size(), 42U) << runs;
    EXPECT_EQ(distinct.size(), lines.size()) << runs;
    for (const std::string experiment : {"\nblocks,", "\nsweep,"})
        for (const std::string probe : {"clean", "dirty"}) {
            const std::string row = experiment + probe + ",16384,";
            EXPECT_NE(outcome.out.find(row), std::string::npos) << row << outcome.out;
        }
}

// Each probe that runs takes descriptors of the report's: more workers than
// the limit on them leaves room for are fewer.
TEST(Report, RunsNoMoreAtOnceThanItHasDescriptorsFor) {
    const Outcome outcome = run({"/bin/sh", "-c", "ulimit -n 48 && exec \"$0\" \"$@\"", memkit,
                                 "-j", "1000", "-s", "64", "-f", "csv"});
    EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status) << outcome.err;
    EXPECT_NE(outcome.out.find("\nlazy_free,"), std::string::npos) << outcome.out;
}

// Descriptors that memkit was started with, here 40 of them, leave fewer
// for its workers.  By bash, whose redirections take any number.
TEST(Report, CountsTheDescriptorsItWasStartedWith) {
    const std::string opened =
        "ulimit -n 64 && for fd in {10..49}; do eval \"exec $fd</dev/null\"; "
        "done && exec \"$0\" \"$@\"";
    const Outcome outcome = run(
        {"/bin/bash", "-c", opened, memkit, "-j", "1000", "-s", "64", "-f", "csv", "-e", "blocks"});
    EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status) << outcome.err;
    EXPECT_NE(outcome.out.find("\nblocks,dirty,"), std::string::npos) << outcome.out;
}

} // namespace
