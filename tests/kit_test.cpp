// The kit's programs, run as a user would.
#include "process.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string null_probe = NULL_PROBE;
const std::string clean_probe = CLEAN_PROBE;
const std::string dirty_probe = DIRTY_PROBE;

std::string banner(pid_t pid) {
    const std::string id = std::to_string(pid);
    return "pid " + id + "\n------------------------------------------\ngo check /proc/" + id +
           "/smaps; I'll wait...\npress <Enter> when you're done\n";
}

// Reads from fd until text holds want bytes or limit seconds have passed.
std::string read_some(int fd, size_t want, double limit) {
    std::string text;
    const double start = now();
    while (text.size() < want && now() - start < limit) {
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, 50) <= 0)
            continue;
        char chunk[4096];
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0)
            break;
        text.append(chunk, static_cast<size_t>(got));
    }
    return text;
}

// A probe paused at its banner, with our end of its standard input.
struct Paused {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
};

Paused pause_at_banner(const std::vector<std::string> &argv) {
    int in[2], out[2];
    Paused paused;
    if (pipe2(in, O_CLOEXEC) == -1 || pipe2(out, O_CLOEXEC) == -1)
        return paused;
    Inherit inherit;
    inherit.input = in[0];
    paused.pid = spawn(argv, inherit, out[1], 2);
    close(in[0]);
    close(out[1]);
    paused.input = in[1];
    paused.output = out[0];
    return paused;
}

// Sends the Enter key and collects the probe.
int resume(const Paused &paused) {
    EXPECT_EQ(write(paused.input, "\n", 1), 1);
    close(paused.input);
    close(paused.output);
    int status = -1;
    EXPECT_TRUE(await_end(paused.pid, 5, &status, nullptr));
    return status;
}

TEST(Null, PrintsItsBannerAndEndsAtEndOfInput) {
    for (const std::vector<std::string> &argv :
         {std::vector<std::string>{null_probe}, {null_probe, "a", "", "--help"}}) {
        const Outcome outcome = run(argv);
        EXPECT_EQ(outcome.out, banner(pid_in(outcome.out)));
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

TEST_P(Count, OneWholeNumberOfKiBOrUsage) {
    for (const std::string &program : {clean_probe, dirty_probe}) {
        std::vector<std::string> argv = GetParam().operands;
        argv.insert(argv.begin(), program);
        Inherit inherit;
        inherit.name = "probe-name";
        const Outcome outcome = run(argv, inherit);
        if (GetParam().good) {
            EXPECT_EQ(outcome.out, banner(pid_in(outcome.out)));
            EXPECT_EQ(outcome.err, "");
            EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status);
        } else {
            EXPECT_EQ(outcome.out, "");
            EXPECT_EQ(outcome.err, "Usage : probe-name <kib>\n");
            EXPECT_TRUE(exited(outcome.status, 1)) << describe(outcome.status);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Operand, Count,
    testing::Values(Operands{{"0"}, true}, Operands{{"1"}, true}, Operands{{"3"}, true},
                    Operands{{"0065536"}, true}, Operands{{}, false}, Operands{{"1", "2"}, false},
                    Operands{{"-1"}, false}, Operands{{"+1"}, false}, Operands{{"1.5"}, false},
                    Operands{{"12k"}, false}, Operands{{" 1"}, false}, Operands{{"1 "}, false},
                    Operands{{""}, false}, Operands{{"0x10"}, false},
                    // 2^54 KiB is 2^64 bytes; 2^64 KiB would wrap a 64-bit count to 0.
                    Operands{{"18014398509481984"}, false},
                    Operands{{"18446744073709551616"}, false},
                    Operands{{"99999999999999999999999"}, false}));

long field(const std::string &fields, const std::string &name) {
    const size_t at = fields.find(name);
    return at == std::string::npos ? 0 : strtol(fields.c_str() + at + name.size(), nullptr, 10);
}

// Size and Private_Dirty of the [heap] mapping, in kB; zeros when there is none.
struct Heap {
    long size = 0;
    long private_dirty = 0;
};

Heap heap_of(pid_t pid) {
    const std::string smaps = slurp("/proc/" + std::to_string(pid) + "/smaps");
    Heap heap;
    size_t at = smaps.find("[heap]");
    if (at == std::string::npos)
        return heap;
    // VmFlags is the last field of each mapping.
    const size_t end = smaps.find("VmFlags:", at);
    const std::string fields = smaps.substr(at, end - at);
    heap.size = field(fields, "\nSize:");
    heap.private_dirty = field(fields, "\nPrivate_Dirty:");
    return heap;
}

// A sanitized build has an allocator and libraries of its own.
bool sanitized() {
#ifdef SANITIZED
    return true;
#else
    return false;
#endif
}

Heap heap_at_pause(const std::vector<std::string> &argv) {
    const Paused paused = pause_at_banner(argv);
    const std::string expected = banner(paused.pid);
    EXPECT_EQ(read_some(paused.output, expected.size(), 10), expected);
    const Heap heap = heap_of(paused.pid);
    EXPECT_TRUE(exited(resume(paused), 0));
    return heap;
}

TEST(Heap, DirtyWritesWhatItObtains) {
    if (sanitized())
        GTEST_SKIP() << "the map of a sanitized build is not the product";
    const Heap heap = heap_at_pause({dirty_probe, "16384"});
    EXPECT_GE(heap.size, 16 * 1024);
    EXPECT_GE(heap.private_dirty, 16 * 1024);
}

TEST(Heap, CleanObtainsAsMuch) {
    if (sanitized())
        GTEST_SKIP() << "the map of a sanitized build is not the product";
    const Heap heap = heap_at_pause({clean_probe, "16384"});
    EXPECT_GE(heap.size, 16 * 1024);
}

TEST(Heap, NullObtainsNextToNothing) {
    if (sanitized())
        GTEST_SKIP() << "the map of a sanitized build is not the product";
    const Heap heap = heap_at_pause({null_probe});
    EXPECT_LT(heap.size, 1024);
}

TEST(Footprint, ProgramsNeedOnlyTheCLibrary) {
    if (sanitized())
        GTEST_SKIP() << "the map of a sanitized build is not the product";
    for (const std::string &program :
         {null_probe, clean_probe, dirty_probe, std::string(RUNBOUND)}) {
        const Outcome outcome = run({"/usr/bin/readelf", "-d", program});
        ASSERT_TRUE(exited(outcome.status, 0)) << outcome.err;
        std::vector<std::string> needed;
        size_t at = 0;
        while ((at = outcome.out.find("(NEEDED)", at)) != std::string::npos) {
            const size_t open = outcome.out.find('[', at), close = outcome.out.find(']', open);
            needed.push_back(outcome.out.substr(open + 1, close - open - 1));
            at = close;
        }
        EXPECT_EQ(needed, std::vector<std::string>{"libc.so.6"}) << program;
    }
}

} // namespace
