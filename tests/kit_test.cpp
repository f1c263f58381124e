// The kit's programs, run as a user would.
#include "paused.h"
#include "process.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string null_probe = NULL_PROBE;
const std::string clean_probe = CLEAN_PROBE;
const std::string dirty_probe = DIRTY_PROBE;
const std::string experiment = EXPERIMENT;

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

// --- the experiment report ---------------------------------------------------

// A stand-in for a probe that prints the banner and then never lets go,
// whatever its input does: only a kill ends it.
const char *const stuck_probe = "#!/bin/sh\n"
                                "echo \"pid $$\"; echo ---; echo go; echo press\n"
                                "exec sleep 600\n";

TEST(Experiment, SaysWhenTheBuildOrAProgramIsMissing) {
    const Scratch scratch;
    const std::string none = scratch.path + "/none";
    const Outcome absent = run({experiment, "-p", none});
    EXPECT_EQ(absent.out, "");
    EXPECT_EQ(absent.err, "experiment: no build at " + none +
                              "; build first: cmake -S . -B build && cmake --build build\n");
    EXPECT_TRUE(exited(absent.status, 1)) << describe(absent.status);

    write_file(scratch.path + "/null", stuck_probe, 0755);
    write_file(scratch.path + "/clean", stuck_probe, 0755);
    const Outcome partial = run({experiment, "-p", scratch.path});
    EXPECT_EQ(partial.out, "");
    EXPECT_EQ(partial.err, "experiment: no program " + scratch.path +
                               "/dirty; build first: cmake -S . -B build && cmake --build build\n");
    EXPECT_TRUE(exited(partial.status, 1)) << describe(partial.status);
}

TEST(Experiment, RefusesOptionsItDoesNotKnow) {
    const std::string usage = "Usage: kit/experiment [-s KIB] [-p DIR]\n";
    for (const std::vector<std::string> &options :
         {std::vector<std::string>{"-x"}, {"-s"}, {"extra"}, {"-s", "64", "extra"}}) {
        SCOPED_TRACE(options[0]);
        std::vector<std::string> argv = options;
        argv.insert(argv.begin(), experiment);
        const Outcome outcome = run(argv);
        EXPECT_EQ(outcome.out, "");
        EXPECT_NE(outcome.err.find(usage), std::string::npos) << outcome.err;
        EXPECT_TRUE(exited(outcome.status, 1)) << describe(outcome.status);
    }
    for (const std::string size : {"0", "-1", "1k", "", "000"}) {
        SCOPED_TRACE("size '" + size + "'");
        const Outcome outcome = run({experiment, "-s", size});
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err,
                  "experiment: the size is a whole number of KiB, at least 1: '" + size + "'\n");
        EXPECT_TRUE(exited(outcome.status, 1)) << describe(outcome.status);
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

TEST(Experiment, LeavesNoProbeBehindWhenInterrupted) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        const Scratch scratch;
        for (const char *program : {"/null", "/clean", "/dirty"})
            write_file(scratch.path + program, stuck_probe, 0755);
        const pid_t report = spawn({experiment, "-p", scratch.path}, {}, 2, 2);
        // The report holds the stand-in at its pause, which lasts until a kill.
        pid_t probe = -1;
        const double start = now();
        while ((probe = sleeping_child(report)) == -1 && now() - start < 10)
            pause_briefly();
        ASSERT_NE(probe, -1) << "no probe started";

        kill(report, signal);
        int status = -1;
        ASSERT_TRUE(await_end(report, 10, &status, nullptr));
        EXPECT_TRUE(exited(status, 128 + signal)) << describe(status);
        // A stand-in that outlived the report is ours to reap, so its id is still its own.
        const bool none_left = descendants_end_within(10);
        EXPECT_TRUE(none_left) << "a probe outlived the report";
        if (!none_left)
            kill(probe, SIGKILL);
    }
}

} // namespace
