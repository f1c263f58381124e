// The memory maps and the needed libraries of the programs as built.  A
// sanitized build brings an allocator and libraries of its own, so this
// program is left out of that build.
#include "paused.h"
#include "process.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

const std::string null_probe = NULL_PROBE;
const std::string clean_probe = CLEAN_PROBE;
const std::string dirty_probe = DIRTY_PROBE;

long field(const std::string &fields, const std::string &name) {
    const size_t at = fields.find(name);
    return at == std::string::npos ? 0 : strtol(fields.c_str() + at + name.size(), nullptr, 10);
}

// In kB, at the pause: the [heap] mapping, the grown memory (the heap and
// every anonymous mapping, where blocks of their own mapping go) and the
// whole process.
struct Map {
    long heap_size = 0;
    long grown_size = 0;
    long private_dirty = 0;
};

Map map_of(pid_t pid) {
    const std::string smaps = slurp("/proc/" + std::to_string(pid) + "/smaps");
    Map map;
    size_t at = 0;
    while (at < smaps.size()) {
        const size_t line_end = smaps.find('\n', at);
        const std::string head = smaps.substr(at, line_end - at);
        // VmFlags is the last field of each mapping.
        const size_t end = smaps.find("VmFlags:", at);
        const std::string fields = smaps.substr(at, end - at);
        // An anonymous mapping's head line ends in its inode, 0, and no name.
        const bool heap = head.ends_with("[heap]");
        const bool anonymous = head.find_first_of("/[", head.find(' ')) == std::string::npos;
        if (heap)
            map.heap_size = field(fields, "\nSize:");
        if (heap || anonymous)
            map.grown_size += field(fields, "\nSize:");
        map.private_dirty += field(fields, "\nPrivate_Dirty:");
        const size_t next = smaps.find('\n', end);
        at = next == std::string::npos ? smaps.size() : next + 1;
    }
    return map;
}

Map map_at_pause(const std::vector<std::string> &argv) {
    const Paused paused = pause_at_banner(argv);
    const std::string expected = banner(paused.pid);
    EXPECT_EQ(read_some(paused.output, expected.size(), 20), expected);
    const Map map = map_of(paused.pid);
    EXPECT_TRUE(exited(resume(paused), 0));
    return map;
}

TEST(Map, NullObtainsNextToNothing) {
    const Map map = map_at_pause({null_probe});
    EXPECT_LT(map.heap_size, 1024);
    EXPECT_LT(map.private_dirty, 4 * 1024);
}

// 64 MiB grown, as a share of it written: at least written_at_least and at
// most written_at_most of the Private_Dirty beyond null's.
struct Growth {
    std::vector<std::string> argv;
    double written_at_least;
    double written_at_most;
};

void PrintTo(const Growth &g, std::ostream *os) {
    for (const std::string &arg : g.argv)
        *os << arg.substr(arg.rfind('/') + 1) << " ";
    *os << "writes " << g.written_at_least << " to " << g.written_at_most;
}

class Written : public testing::TestWithParam<Growth> {};

TEST_P(Written, ShareOfTheGrownMemory) {
    const long requested = 64L * 1024;
    const Map baseline = map_at_pause({null_probe});
    const Map map = map_at_pause(GetParam().argv);
    EXPECT_GE(map.grown_size - baseline.grown_size, requested) << "obtained less than asked for";
    const double written =
        static_cast<double>(map.private_dirty - baseline.private_dirty) / requested;
    EXPECT_GE(written, GetParam().written_at_least);
    EXPECT_LE(written, GetParam().written_at_most);
}

// 1024-byte blocks: a chunk header on every page, so even clean writes them
// all.  1 MiB blocks: each a mapping of its own, which calloc leaves alone.
INSTANTIATE_TEST_SUITE_P(Blocks, Written,
                         testing::Values(Growth{{clean_probe, "65536"}, 0.9, 1.2},
                                         Growth{{dirty_probe, "65536"}, 0.9, 1.2},
                                         Growth{{clean_probe, "65536", "1024"}, 0.9, 1.2},
                                         Growth{{clean_probe, "65536", "1048576"}, 0, 0.25},
                                         Growth{{dirty_probe, "65536", "1048576"}, 0.9, 1.2}));

TEST(Footprint, ProgramsNeedOnlyTheCLibrary) {
    for (const std::string &program :
         {null_probe, clean_probe, dirty_probe, std::string(RUNBOUND)}) {
        SCOPED_TRACE(program);
        const Outcome outcome = run({"/usr/bin/readelf", "-d", program});
        ASSERT_TRUE(exited(outcome.status, 0)) << outcome.err;
        std::vector<std::string> needed;
        size_t at = 0;
        while ((at = outcome.out.find("(NEEDED)", at)) != std::string::npos) {
            const size_t open = outcome.out.find('[', at), close = outcome.out.find(']', open);
            needed.push_back(outcome.out.substr(open + 1, close - open - 1));
            at = close;
        }
        EXPECT_EQ(needed, std::vector<std::string>{"libc.so.6"});
    }
}

// The figures themselves are bench material; here only the table's shape.
TEST(Experiment, ReportsEveryBlockSizeForBothProbes) {
    const Outcome outcome = run({EXPERIMENT, "-s", "2048", "-p", BIN_DIR});
    ASSERT_TRUE(exited(outcome.status, 0)) << describe(outcome.status) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_NE(outcome.out.find("by 2048 KiB"), std::string::npos) << outcome.out;
    for (const std::string block : {"1 KiB", "4 KiB", "16 KiB", "128 KiB", "1 MiB"})
        for (const std::string probe : {"clean", "dirty"}) {
            std::string row = block;
            row.append("  ").append(probe).append(" ");
            SCOPED_TRACE(row);
            const size_t at = outcome.out.find(row);
            ASSERT_NE(at, std::string::npos) << outcome.out;
            const std::string line = outcome.out.substr(at, outcome.out.find('\n', at) - at);
            // Size, Rss, Private_Dirty, process, faults, then the share in per cent.
            EXPECT_EQ(numbers_in(line.substr(row.size())).size(), 6u) << line;
            EXPECT_NE(line.find(" %"), std::string::npos) << line;
        }
}

} // namespace
