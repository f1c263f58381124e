// The memory maps and the needed libraries of the programs as built.  A
// sanitized build brings an allocator and libraries of its own, so this
// program is left out of that build.
#include "paused.h"
#include "process.h"
#include "report.h"
#include "table.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iterator>
#include <linux/magic.h>
#include <map>
#include <ostream>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

namespace {

long field(const std::string &fields, const std::string &name) {
    const size_t at = fields.find(name);
    return at == std::string::npos ? 0 : strtol(fields.c_str() + at + name.size(), nullptr, 10);
}

// The smaps figures of some mappings, summed, in kB.
struct Figures {
    long size = 0;
    long rss = 0;
    long pss = 0;
    long shared_clean = 0;
    long shared_dirty = 0;
    long private_clean = 0;
    long private_dirty = 0;
    long anonymous = 0;
    long anon_huge_pages = 0;
    long lazy_free = 0;
};

void add(Figures *sum, const std::string &fields) {
    sum->size += field(fields, "\nSize:");
    sum->rss += field(fields, "\nRss:");
    sum->pss += field(fields, "\nPss:");
    sum->shared_clean += field(fields, "\nShared_Clean:");
    sum->shared_dirty += field(fields, "\nShared_Dirty:");
    sum->private_clean += field(fields, "\nPrivate_Clean:");
    sum->private_dirty += field(fields, "\nPrivate_Dirty:");
    sum->anonymous += field(fields, "\nAnonymous:");
    sum->anon_huge_pages += field(fields, "\nAnonHugePages:");
    sum->lazy_free += field(fields, "\nLazyFree:");
}

// In kB, at the pause: the [heap] mapping, the grown memory (the heap and
// every anonymous mapping, where blocks of their own mapping go), the
// mappings of the file that mapped makes, and the whole process; and the
// minor faults so far; the anonymous address space that may not be used
// (reserved, as for the arenas of threads) and the threads; the [stack], and
// the process's VmStk and VmSize.
struct Map {
    long heap_size = 0;
    Figures grown;
    Figures file;
    long private_dirty = 0;
    long faults = 0;
    long reserved = 0;
    long threads = 0;
    Figures stack;
    long vm_stk = 0;
    long vm_size = 0;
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
            add(&map.grown, fields);
        // The permissions follow the address range: ---p is neither read nor written.
        if (anonymous && head.find(" ---p ") != std::string::npos)
            map.reserved += field(fields, "\nSize:");
        // The file that mapped maps has no name.
        if (head.ends_with(" (deleted)"))
            add(&map.file, fields);
        if (head.ends_with("[stack]"))
            add(&map.stack, fields);
        map.private_dirty += field(fields, "\nPrivate_Dirty:");
        const size_t next = smaps.find('\n', end);
        at = next == std::string::npos ? smaps.size() : next + 1;
    }
    // minflt, field 10, is the 7th number after the command name, which may hold spaces.
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const std::vector<long> after_name = numbers_in(stat.substr(stat.rfind(')') + 1));
    map.faults = after_name.size() > 6 ? after_name[6] : -1;
    const std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
    map.threads = field(status, "\nThreads:");
    map.vm_stk = field(status, "\nVmStk:");
    map.vm_size = field(status, "\nVmSize:");
    return map;
}

Map map_at_pause(const std::vector<std::string> &argv, const Inherit &inherit = {}) {
    const Paused paused = pause_at_banner(argv, inherit);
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

// What the probes obtain, in kB: 64 MiB.
const long requested = 64L * 1024;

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
    const Map baseline = map_at_pause({null_probe});
    const Map map = map_at_pause(GetParam().argv);
    EXPECT_GE(map.grown.size - baseline.grown.size, requested) << "obtained less than asked for";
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

// --- the probes that pause several times -------------------------------------

// With transparent huge pages at "always", the kernel may back 64 MiB of
// fresh memory with 2 MiB pages and change every figure below.
bool huge_pages_always() {
    return slurp("/sys/kernel/mm/transparent_hugepage/enabled").find("[always]") !=
           std::string::npos;
}

const std::string thp = "/sys/kernel/mm/transparent_hugepage/";

// Where this process may have no transparent huge pages, as its children
// may not: the kernel has none, the setting is never, or a parent of ours
// turned them off.
bool huge_pages_off() {
    const std::string enabled = slurp(thp + "enabled");
    return enabled.empty() || enabled.find("[never]") != std::string::npos ||
           prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) == 1;
}

#define SKIP_UNDER_HUGE_PAGES()                                                                    \
    if (huge_pages_always())                                                                       \
    GTEST_SKIP() << "transparent huge pages are at always, which changes these figures"

// The process at each pause, and its map then.
struct Pause {
    pid_t pid = -1;
    Map map;
};

// Each count is how many processes pause at once: all are measured before
// any of them goes on.
std::vector<Pause> maps_at_pauses(const std::vector<std::string> &argv,
                                  const std::vector<int> &processes) {
    const Paused paused = pause_at_banner(argv);
    std::vector<Pause> seen;
    size_t expected = 0;
    for (const int together : processes) {
        expected += static_cast<size_t>(together);
        for (int process = 0; process < together; process++) {
            const pid_t pid = next_pause(paused, 20);
            if (pid == -1)
                break;
            seen.push_back({pid, map_of(pid)});
        }
        for (int process = 0; process < together; process++)
            go_on(paused);
    }
    EXPECT_EQ(seen.size(), expected);
    EXPECT_TRUE(exited(let_go(paused), 0));
    return seen;
}

// The share of the 64 MiB that a figure, in kB, comes to.
double share(long kb) {
    return static_cast<double>(kb) / requested;
}

long pages_of_requested() {
    return requested * 1024 / sysconf(_SC_PAGESIZE);
}

// The file that mapped keeps open: its first byte as the file holds it now.
int first_byte_of_file(pid_t pid) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
    for (int fd = 3; fd < 16; fd++) {
        char target[4096] = {};
        if (readlink((fds + std::to_string(fd)).c_str(), target, sizeof target - 1) > 0 &&
            std::string(target).ends_with(" (deleted)")) {
            const std::string text = slurp(fds + std::to_string(fd));
            return text.empty() ? -1 : static_cast<unsigned char>(text[0]);
        }
    }
    return -1;
}

// The report shows the pages; here, what the file itself holds at each pause.
TEST(Mapped, OnlyTheSharedMappingsWritesReachTheFile) {
    const Paused paused = pause_at_banner({mapped_probe, "1024"});
    std::vector<Figures> file;
    std::vector<int> first_byte;
    for (pid_t pid = -1; file.size() < 3 && (pid = next_pause(paused, 20)) != -1;) {
        file.push_back(map_of(pid).file);
        first_byte.push_back(first_byte_of_file(pid));
        go_on(paused);
    }
    EXPECT_TRUE(exited(let_go(paused), 0));
    ASSERT_EQ(file.size(), 3u);
    // Among the mappings of files that have no name.
    for (const Figures &mapping : file)
        EXPECT_EQ(mapping.size, 1024) << "the file has a name";
    EXPECT_EQ(first_byte, (std::vector<int>{0, 0, 1}));
}

// After free() gave a 1 MiB mapping back, glibc moves its threshold above
// 1 MiB: the same blocks obtained again go to the heap.
TEST(Threshold, RisesAfterAMappedBlockIsFreed) {
    SKIP_UNDER_HUGE_PAGES();
    const Map base = map_at_pause({null_probe});
    const std::vector<Pause> pauses = maps_at_pauses({freed_probe, "65536", "1048576"}, {1, 1, 1});
    ASSERT_EQ(pauses.size(), 3u);
    EXPECT_LT(share(pauses[0].map.grown.rss - base.grown.rss), 0.02) << "not all given back";
    EXPECT_LT(pauses[0].map.heap_size - base.heap_size, 1024);
    EXPECT_GE(pauses[2].map.heap_size - base.heap_size, requested);
}

// --- huge pages asked for, the arenas of threads, memory given back ---------

// With one huge page for each 2 MiB written, and the huge zero page for each
// read, a few dozen faults take what 4 KiB pages take 16384 for.
TEST(Advised, AHugePageForTheFirstTouchOfEach) {
    if (huge_pages_off())
        GTEST_SKIP() << "transparent huge pages are off: " << thp << "enabled is '"
                     << slurp(thp + "enabled") << "'";
    if (!slurp(thp + "use_zero_page").starts_with("1"))
        GTEST_SKIP() << thp << "use_zero_page is 0: a read takes a huge page of its own";
    const long huge = strtol(slurp(thp + "hpage_pmd_size").c_str(), nullptr, 10) / 1024;
    ASSERT_GT(huge, 0);
    const long huge_pages = requested / huge;
    const Map base = map_at_pause({null_probe});
    const std::vector<Pause> pauses = maps_at_pauses({advised_probe, "65536"}, {1, 1, 1, 1});
    ASSERT_EQ(pauses.size(), 4u);
    const Map &advised = pauses[0].map, &read = pauses[1].map, &one = pauses[2].map,
              &all = pauses[3].map;
    EXPECT_GE(advised.grown.size - base.grown.size, requested);
    EXPECT_LT(share(advised.grown.rss - base.grown.rss), 0.02);
    // Read: the huge zero page, one fault for each huge page, nothing resident.
    EXPECT_LT(share(read.grown.rss - base.grown.rss), 0.02);
    EXPECT_GE(read.faults - advised.faults, huge_pages);
    EXPECT_LE(read.faults - advised.faults, huge_pages + 64);
    // One byte written: one fault, a whole huge page resident.
    EXPECT_GE(one.grown.anon_huge_pages - base.grown.anon_huge_pages, huge);
    EXPECT_GE(one.grown.rss - read.grown.rss, huge);
    EXPECT_LE(one.grown.rss - read.grown.rss, huge + 256);
    EXPECT_LE(one.faults - read.faults, 16);
    // Every page written: all of it resident, from a fault for each huge page.
    EXPECT_NEAR(share(all.grown.rss - base.grown.rss), 1, 0.03);
    EXPECT_GT(share(all.grown.anon_huge_pages - base.grown.anon_huge_pages), 0.9);
    EXPECT_LE(all.faults - one.faults, huge_pages + 64);
}

// The same 64 MiB of 1 KiB blocks, written, by one thread and by four: each
// thread's arena reserves heaps of 64 MiB, of which only what is used is in
// memory; with one arena allowed, all go to the one heap.
TEST(Threaded, ArenasReserveAddressSpaceNotMemory) {
    SKIP_UNDER_HUGE_PAGES();
    const Map base = map_at_pause({null_probe});
    const Map one = map_at_pause({threaded_probe, "65536", "1024", "1"});
    const Map four = map_at_pause({threaded_probe, "65536", "1024", "4"});
    Inherit one_arena;
    one_arena.environment = {"GLIBC_TUNABLES=glibc.malloc.arena_max=1"};
    const Map shared = map_at_pause({threaded_probe, "65536", "1024", "4"}, one_arena);
    EXPECT_EQ(one.threads, 2);
    EXPECT_EQ(four.threads, 5);
    EXPECT_EQ(shared.threads, 5);
    for (const Map *map : {&one, &four, &shared}) {
        EXPECT_GE(share(map->grown.rss - base.grown.rss), 1);
        EXPECT_LE(share(map->grown.rss - base.grown.rss), 1.1);
    }
    // 65 MiB of chunks take two heaps of 64 MiB; four shares, a heap each.
    EXPECT_LT(one.heap_size - base.heap_size, 1024);
    EXPECT_GE(one.grown.size - base.grown.size, 2 * requested);
    EXPECT_LT(one.grown.size - base.grown.size, 2 * requested + 4096);
    EXPECT_GE(one.reserved - base.reserved, requested / 2);
    EXPECT_GE(four.grown.size - base.grown.size, 4 * requested);
    EXPECT_LT(four.grown.size - base.grown.size, 4 * requested + 4096);
    EXPECT_GE(four.reserved - base.reserved, 2 * requested);
    // The main arena's heap grows by brk, and reserves nothing.
    EXPECT_GE(shared.heap_size - base.heap_size, requested);
    EXPECT_LT(share(shared.grown.size - base.grown.size), 1.1);
    EXPECT_LT(shared.reserved - base.reserved, 1024);
}

// MADV_DONTNEED takes the pages at once; MADV_FREE leaves them until the
// kernel needs them, and a write takes them back without a fault.
TEST(Released, DontNeedAtOnceFreeLazily) {
    SKIP_UNDER_HUGE_PAGES();
    const Map base = map_at_pause({null_probe});
    const std::vector<Pause> pauses = maps_at_pauses({released_probe, "65536"}, {1, 1, 1, 1, 1});
    ASSERT_EQ(pauses.size(), 5u);
    const Map &written = pauses[0].map, &dropped = pauses[1].map, &lazy = pauses[2].map,
              &taken_back = pauses[3].map, &rewritten = pauses[4].map;
    const auto rss = [&](const Map &map) { return share(map.grown.rss - base.grown.rss); };
    EXPECT_NEAR(rss(written), 1, 0.03);
    EXPECT_NEAR(rss(dropped), 0.5, 0.03);
    EXPECT_LT(share(dropped.grown.lazy_free), 0.01);
    // Still resident, counted as LazyFree and no longer dirty.
    EXPECT_NEAR(rss(lazy), 0.5, 0.03);
    EXPECT_GT(share(lazy.grown.lazy_free), 0.45);
    EXPECT_LE(share(lazy.grown.lazy_free), 0.5);
    EXPECT_LT(share(lazy.grown.private_dirty - base.grown.private_dirty), 0.05);
    // Written again: the same pages, dirty once more, and no fault.
    EXPECT_NEAR(rss(taken_back), 0.5, 0.03);
    EXPECT_LT(share(taken_back.grown.lazy_free), 0.01);
    EXPECT_NEAR(share(taken_back.grown.private_dirty - base.grown.private_dirty), 0.5, 0.03);
    EXPECT_LT(taken_back.faults - lazy.faults, pages_of_requested() / 100);
    // The half that was dropped takes a fault for each of its pages.
    EXPECT_NEAR(rss(rewritten), 1, 0.03);
    EXPECT_GE(rewritten.faults - taken_back.faults, pages_of_requested() / 2);
    EXPECT_LE(rewritten.faults - taken_back.faults,
              pages_of_requested() / 2 + pages_of_requested() / 10);
}

// --- the stack, address space past memory ----------------------------------

// The [stack] grows by what is written below it, a fault a page, and keeps
// it when the calls return; a thread's stack is a mapping of its own, whole
// from its start, with a guard page, and no part of the [stack].
TEST(Stacked, TheStackGrowsAPageAFaultAndStays) {
    SKIP_UNDER_HUGE_PAGES();
    const std::vector<Pause> pauses = maps_at_pauses({stacked_probe, "65536"}, {1, 1, 1, 1});
    ASSERT_EQ(pauses.size(), 4u);
    const Map &half = pauses[0].map, &all = pauses[1].map, &returned = pauses[2].map,
              &thread = pauses[3].map;
    const Map base = map_at_pause({null_probe});
    const long pages_of_half = pages_of_requested() / 2;
    // A few pages of the stack that the process starts with are used first.
    EXPECT_NEAR(share(half.stack.size - base.stack.size), 0.5, 0.01);
    EXPECT_NEAR(share(half.stack.rss - base.stack.rss), 0.5, 0.01);
    EXPECT_EQ(half.vm_stk, half.stack.size);
    EXPECT_NEAR(share(all.stack.size - half.stack.size), 0.5, 0.01);
    EXPECT_NEAR(share(all.stack.rss - half.stack.rss), 0.5, 0.01);
    // A page or two of it may have been touched by the calls before.
    EXPECT_GE(all.faults - half.faults, pages_of_half - 16);
    EXPECT_LE(all.faults - half.faults, pages_of_half + 64);
    EXPECT_EQ(all.stack.anonymous, all.stack.rss);
    // Returned: the stack keeps its size and its pages.
    EXPECT_EQ(returned.stack.size, all.stack.size);
    EXPECT_LE(labs(returned.stack.rss - all.stack.rss), 64);
    // The thread's stack: the size mapped at once, half of it written, a
    // guard page below it, and the [stack] as it was.
    EXPECT_EQ(thread.threads, 2);
    EXPECT_EQ(thread.vm_stk, returned.vm_stk);
    EXPECT_EQ(thread.stack.size, returned.stack.size);
    EXPECT_GE(thread.grown.size - returned.grown.size, requested);
    EXPECT_LT(thread.grown.size - returned.grown.size, requested + 1024);
    EXPECT_NEAR(share(thread.grown.rss - returned.grown.rss), 0.5, 0.02);
    EXPECT_EQ(thread.reserved - returned.reserved, sysconf(_SC_PAGESIZE) / 1024);
    EXPECT_GE(thread.faults - returned.faults, pages_of_half - 16);
    EXPECT_LE(thread.faults - returned.faults, pages_of_half + 64);
}

// memkit's probes run without address-space randomisation, where the kernel
// leaves 128 MiB below the stack for a limit of 8 MiB: a larger stack runs
// the probe again under a raised limit, and grows all the same.
TEST(Stacked, GrowsPastTheRoomItStartedWith) {
    SKIP_UNDER_HUGE_PAGES();
    const long kib = 192L * 1024;
    const Outcome outcome =
        run({MEMKIT, "-s", std::to_string(kib), "-f", "csv", "-e", "stack"}, {}, 60);
    ASSERT_TRUE(exited(outcome.status, 0)) << describe(outcome.status) << outcome.err;
    bool seen = false;
    for (const Fields &row : csv_rows(outcome.out))
        if (row.at("pause") == "grew all") {
            seen = true;
            EXPECT_GE(number(row, "Size"), kib - 256);
            EXPECT_GE(number(row, "Rss"), kib - 256);
        }
    EXPECT_TRUE(seen) << outcome.out;
}

// Past the hard stack limit the stack cannot grow: refused before it does.
TEST(Stacked, RefusesAStackPastItsHardLimit) {
    const Outcome outcome =
        run({"/bin/sh", "-c", "ulimit -s 1024 && exec \"$0\" \"$@\"", stacked_probe, "4096"});
    EXPECT_TRUE(exited(outcome.status, 1)) << describe(outcome.status);
    EXPECT_EQ(outcome.out, "");
    const std::string said = "stacked: 4096 KiB is more than the stack that this process's limit "
                             "leaves it (ulimit -s), ";
    EXPECT_EQ(outcome.err.substr(0, said.size()), said) << outcome.err;
    // The room is the hard limit less the stack the probe started with.
    const long room = strtol(outcome.err.c_str() + said.size(), nullptr, 10);
    EXPECT_GT(room, 512);
    EXPECT_LT(room, 1024);
}

long meminfo_kib(const std::string &name) {
    // The first line has no line end before it.
    return field("\n" + slurp("/proc/meminfo"), "\n" + name + ":");
}

// 1 TiB of address space, never written: granted past the machine's memory
// and swap as one mapping with MAP_NORESERVE and in pieces, each of which is
// charged to the commit; none of it is in memory.
TEST(Promised, AddressSpacePastMemoryAndSwap) {
    if (!no_overcommit().empty())
        GTEST_SKIP() << no_overcommit();
    const long tib = 1L << 30;
    const long memory = meminfo_kib("MemTotal") + meminfo_kib("SwapTotal");
    if (memory >= tib / 2)
        GTEST_SKIP() << "this machine's memory and swap, " << memory << " KiB, are not far "
                     << "below 1 TiB";
    // Committed_AS is the machine's: another probe's 1 TiB, as the tests
    // running beside this one start, may come or go in the same moment and
    // hide the jump, so a run that shows none is run again, twice at most.
    std::vector<Map> seen;
    std::vector<long> committed;
    for (int attempt = 0; attempt < 3; attempt++) {
        seen.clear();
        committed.clear();
        const Paused paused = pause_at_banner({promised_probe, std::to_string(tib)});
        for (pid_t pid = -1; seen.size() < 3 && (pid = next_pause(paused, 20)) != -1;) {
            seen.push_back(map_of(pid));
            committed.push_back(meminfo_kib("Committed_AS"));
            go_on(paused);
        }
        EXPECT_TRUE(exited(let_go(paused), 0));
        ASSERT_EQ(seen.size(), 3u);
        if (committed[2] - committed[1] > tib / 2)
            break;
    }
    const Map &one = seen[0], &unreserved = seen[1], &pieces = seen[2];
    // One mapping past memory and swap: refused under the heuristic, granted
    // where the kernel always overcommits.
    if (slurp("/proc/sys/vm/overcommit_memory").starts_with("0")) {
        EXPECT_LT(one.vm_size, memory);
    }
    EXPECT_GE(unreserved.vm_size, tib);
    EXPECT_GE(pieces.vm_size, tib);
    // Charged to the commit only in pieces.
    EXPECT_GT(committed[2] - committed[1], tib / 2);
    for (const Map &map : seen) {
        EXPECT_LT(map.grown.rss, 4096);
        EXPECT_LT(map.faults, one.faults + 64);
    }
}

// The report counts the [stack] in the rows of the experiment that grows
// it, less null's, and in no other.
TEST(Report, CountsTheStackWhereItsExperimentAsks) {
    SKIP_UNDER_HUGE_PAGES();
    const Outcome outcome = run({MEMKIT, "-s", "4096", "-f", "csv", "-e", "stack,touching"});
    ASSERT_TRUE(exited(outcome.status, 0)) << describe(outcome.status) << outcome.err;
    std::map<std::string, Fields> stack;
    for (const Fields &row : csv_rows(outcome.out)) {
        if (row.at("experiment") == "stack") {
            stack[row.at("pause")] = row;
        } else if (row.at("experiment") == "touching") {
            EXPECT_LT(labs(number(row, "VmStk")), 64) << row.at("pause");
        }
    }
    ASSERT_EQ(stack.size(), 4u) << outcome.out;
    // Less null's [stack]: what it grew by, not what it is.
    for (const std::string pause : {"grew half", "grew all", "returned"}) {
        const long grown = pause == "grew half" ? 2048 : 4096;
        EXPECT_LE(labs(number(stack[pause], "Size") - grown), 160) << pause;
        EXPECT_LE(labs(number(stack[pause], "Rss") - grown), 160) << pause;
        EXPECT_LE(labs(number(stack[pause], "VmStk") - number(stack[pause], "Size")), 8) << pause;
    }
    const Fields &thread = stack["thread grew half"];
    EXPECT_EQ(number(thread, "VmStk"), number(stack["returned"], "VmStk"));
    EXPECT_GE(number(thread, "Size") - number(stack["returned"], "Size"), 4096);
    EXPECT_EQ(number(thread, "Reserved"), sysconf(_SC_PAGESIZE) / 1024);
}

TEST(Footprint, ProgramsNeedOnlyTheCLibrary) {
    std::vector<std::string> programs = probe_names();
    std::transform(programs.begin(), programs.end(), programs.begin(), probe_path);
    programs.insert(programs.end(), {MEMKIT, RUNBOUND});
    for (const std::string &program : programs) {
        SCOPED_TRACE(program);
        EXPECT_EQ(needed_libraries(program), std::vector<std::string>{"libc.so.6"});
    }
}

// --- the report ------------------------------------------------------------

const std::string memkit = MEMKIT;

// The figures that two runs may see apart by a few pages or faults.
const std::vector<std::string> figures = {
    "Size",          "Rss",           "Pss",          "Shared_Clean",  "Shared_Dirty",
    "Private_Clean", "Private_Dirty", "Anonymous",    "AnonHugePages", "LazyFree",
    "Reserved",      "VmSize",        "minor_faults", "major_faults",  "VmPTE",
    "RssShmem",      "Pss_Shmem",     "VmStk"};

// The rows of each experiment, in order; huge_pages is left out where the
// probes may have no huge pages.
std::vector<std::pair<std::string, size_t>> rows_per_experiment() {
    std::vector<std::pair<std::string, size_t>> rows = rows_in_table();
    if (huge_pages_off())
        std::erase_if(rows, [](const auto &rows_of) { return needs_huge_pages(rows_of.first); });
    if (!no_overcommit().empty())
        std::erase_if(rows, [](const auto &rows_of) { return needs_overcommit(rows_of.first); });
    return rows;
}

// What memkit says on standard error when all goes well: only why it left
// out the experiments that need huge pages or overcommit, if it did.
std::string left_out() {
    std::string said;
    for (const auto &[name, rows] : rows_in_table()) {
        if (needs_huge_pages(name) && huge_pages_off()) {
            const Outcome outcome = run({probe_path("advised"), "1"});
            said +=
                "memkit: " + name + " left out: " + outcome.err.substr(outcome.err.find(": ") + 2);
        }
        if (needs_overcommit(name) && !no_overcommit().empty())
            said += "memkit: " + name + " left out: " + no_overcommit() + "\n";
    }
    return said;
}

// The rows are every experiment's but those of the ones not run.
void expect_experiments(const std::vector<Fields> &rows,
                        const std::vector<std::string> &not_run = {}) {
    std::vector<std::pair<std::string, size_t>> seen;
    for (const Fields &row : rows)
        if (seen.empty() || seen.back().first != row.at("experiment"))
            seen.emplace_back(row.at("experiment"), 1);
        else
            seen.back().second++;
    std::vector<std::pair<std::string, size_t>> expected = rows_per_experiment();
    std::erase_if(expected, [&](const auto &rows_of) {
        return std::find(not_run.begin(), not_run.end(), rows_of.first) != not_run.end();
    });
    EXPECT_EQ(seen, expected);
}

bool near(long a, long b) {
    const long apart = labs(a - b), larger = std::max(labs(a), labs(b));
    return apart <= 64 || apart <= larger / 10;
}

// The kernel counts pages given back with MADV_FREE once it has moved them
// to its lazy-free list, which it does in batches of 31 for each processor:
// a batch not yet full waits, and a process that moves to another processor
// meanwhile leaves one behind there.  Four batches apart is near enough.
long lazy_free_batches_kb(long batches) {
    return batches * 31 * sysconf(_SC_PAGESIZE) / 1024;
}

bool near_as(const std::string &figure, long a, long b) {
    return near(a, b) || (figure == "LazyFree" && labs(a - b) <= lazy_free_batches_kb(4));
}

// A line of the table under a section's heading: its two labels, then the
// text of each column under its heading, and the bar's share in per cent.
struct TableRow {
    std::string unit_heading, label_heading; // "block" or "step"; "probe" or "pause"
    std::string unit, label;
    Fields columns;
    std::string bar_figure; // as the section's heading names it; empty for none
    bool has_bar = false;
    std::string marks; // "###", with a "+" past the most
    long percent = 0;
};

std::string trimmed(const std::string &text) {
    const size_t first = text.find_first_not_of(' ');
    return first == std::string::npos ? ""
                                      : text.substr(first, text.find_last_not_of(' ') + 1 - first);
}

// Every row of every section of the table, in order.
std::vector<TableRow> table_rows(const std::string &table) {
    std::vector<TableRow> rows;
    std::string bar_figure;
    std::vector<std::string> headings;
    TableRow section;
    size_t label_width = 0;
    for (const std::string &line : lines_of(table)) {
        if (line.empty()) {
            headings.clear();
            bar_figure.clear();
        } else if (line.find("bar: ") != std::string::npos) {
            bar_figure = line.substr(line.find("bar: ") + 5);
        } else if (line.ends_with("  bar") && words_of(line).size() > 2) {
            headings = words_of(line);
            section = TableRow{};
            section.unit_heading = headings[0];
            section.label_heading = headings[1];
            section.bar_figure = bar_figure;
            headings.erase(headings.begin(), headings.begin() + 2);
            headings.pop_back();
            // The labels: 8 wide, 2 spaces, then up to the first figure's column.
            label_width = line.find(" " + headings[0]) + 1 + headings[0].size() - 9 - 10;
        } else if (!headings.empty()) {
            TableRow row = section;
            row.unit = trimmed(line.substr(0, 8));
            row.label = trimmed(line.substr(10, label_width));
            const std::vector<std::string> words = words_of(line.substr(10 + label_width));
            EXPECT_GE(words.size(), headings.size()) << line;
            for (size_t at = 0; at < headings.size() && at < words.size(); at++)
                row.columns[headings[at]] = words[at];
            row.has_bar = words.size() > headings.size();
            if (row.has_bar) {
                EXPECT_EQ(words.back(), "%") << line;
                row.percent = strtol(words[words.size() - 2].c_str(), nullptr, 10);
                if (words.size() == headings.size() + 3)
                    row.marks = words[headings.size()];
            }
            rows.push_back(row);
        }
    }
    return rows;
}

// What the table shows for a count of bytes: "4 KiB", "1 MiB", "1 B", "-".
std::string bytes_label(const std::string &bytes) {
    if (bytes.empty())
        return "-";
    const long value = strtol(bytes.c_str(), nullptr, 10);
    if (value % 1048576 == 0)
        return std::to_string(value / 1048576) + " MiB";
    return value % 1024 == 0 ? std::to_string(value / 1024) + " KiB" : bytes + " B";
}

// A column of the table as a figure of the CSV row.
long csv_figure(const Fields &row, const std::string &heading) {
    const std::map<std::string, std::string> named = {{"AnonHuge", "AnonHugePages"},
                                                      {"faults", "minor_faults"},
                                                      {"major", "major_faults"},
                                                      {"blocks", "blocks_obtained"},
                                                      {"missing", "blocks_missing"}};
    if (heading == "Shared")
        return number(row, "Shared_Clean") + number(row, "Shared_Dirty");
    const auto name = named.find(heading);
    return number(row, name == named.end() ? heading : name->second);
}

// Three runs of the report, one in each form, agree on every row of every
// section: the same rows in the same order, labelled alike, each column with
// the figure of its name.
TEST(Report, TableCsvAndJsonAgree) {
    constexpr long kib = 2048;
    const Outcome outputs[] = {run({memkit, "-s", std::to_string(kib), "-f", "csv"}),
                               run({memkit, "-s", std::to_string(kib), "-f", "json"}),
                               run({memkit, "-s", std::to_string(kib)})};
    for (const Outcome &outcome : outputs) {
        ASSERT_TRUE(exited(outcome.status, 0)) << describe(outcome.status) << outcome.err;
        EXPECT_EQ(outcome.err, left_out());
    }
    const std::vector<Fields> csv = csv_rows(outputs[0].out);
    const std::vector<Fields> json = json_rows(outputs[1].out);
    const std::vector<TableRow> table = table_rows(outputs[2].out);
    expect_experiments(csv);
    ASSERT_EQ(json.size(), csv.size()) << outputs[1].out;
    ASSERT_EQ(table.size(), csv.size()) << outputs[2].out;
    EXPECT_EQ(csv[0].at("experiment"), "baseline");
    EXPECT_EQ(csv[0].at("probe"), "null");
    for (size_t at = 0; at < csv.size(); at++) {
        const Fields &row = csv[at];
        SCOPED_TRACE(row.at("experiment") + " " + row.at("probe") + " " + row.at("block") + " " +
                     row.at("step") + " " + row.at("pause") + " " + row.at("process"));
        ASSERT_EQ(json[at].size(), row.size());
        for (const auto &[name, value] : row)
            if (std::find(figures.begin(), figures.end(), name) == figures.end())
                EXPECT_EQ(json[at].at(name), value) << name;
            else
                EXPECT_TRUE(near_as(name, number(json[at], name), number(row, name)))
                    << name << ": " << json[at].at(name) << " against " << value;

        const TableRow &shown = table[at];
        EXPECT_EQ(shown.unit, bytes_label(row.at(shown.unit_heading)));
        if (shown.label_heading == "probe")
            EXPECT_TRUE(shown.label == row.at("probe") ||
                        shown.label.starts_with(row.at("probe") + " "))
                << shown.label;
        else if (shown.label_heading == "threads")
            // The tunables by their last name: arena_max=1.
            EXPECT_EQ(
                shown.label,
                row.at("threads") +
                    (row.at("tunables").empty()
                         ? ""
                         : " " + row.at("tunables").substr(row.at("tunables").rfind('.') + 1)));
        else
            EXPECT_EQ(shown.label,
                      row.at("pause") +
                          (row.at("process") == "probe" ? "" : " " + row.at("process")));
        // The key figure of a file mapping's pages, in every section.
        EXPECT_EQ(shown.columns.count("Private_Clean"), 1u);
        for (const auto &[heading, text] : shown.columns)
            EXPECT_TRUE(
                near_as(heading, strtol(text.c_str(), nullptr, 10), csv_figure(row, heading)))
                << heading << ": " << text << " in the table, against " << csv_figure(row, heading);
        // The bar's share is of what was obtained.  A probe not given a block
        // obtains its memory as one; address space never written is no
        // block, and the share is of what was asked.
        const auto asked = static_cast<long>(asked_kib(row.at("experiment"), kib));
        const bool untouched = untouched_space(row.at("experiment"));
        const long block = row.at("block").empty() ? asked * 1024 : number(row, "block");
        const long obtained_kb = untouched ? asked : number(row, "blocks_obtained") * block / 1024;
        if (at != 0) {
            EXPECT_EQ(number(row, "blocks_obtained"),
                      untouched ? 0 : (asked * 1024 + block - 1) / block);
            EXPECT_EQ(number(row, "blocks_missing"), 0);
        }
        // A bar only where it is a share: of 64 pages or more, for a figure
        // not below null's.  One mark for 5 %, and + past 150 %.
        if (!shown.bar_figure.empty()) {
            ASSERT_NE(shown.columns.count(shown.bar_figure), 0u) << shown.bar_figure;
            const long figure = strtol(shown.columns.at(shown.bar_figure).c_str(), nullptr, 10);
            EXPECT_EQ(shown.has_bar,
                      obtained_kb >= 64 * sysconf(_SC_PAGESIZE) / 1024 && figure >= 0)
                << figure << " of " << obtained_kb;
            const double part = static_cast<double>(figure) / static_cast<double>(obtained_kb);
            if (shown.has_bar) {
                EXPECT_NEAR(static_cast<double>(shown.percent), part * 100, 1);
                const std::string marks(static_cast<size_t>(std::min(lround(part * 20), 30L)), '#');
                EXPECT_EQ(shown.marks, marks + (part > 1.5 ? "+" : "")) << part;
            }
        } else {
            EXPECT_FALSE(shown.has_bar);
        }
        if (row.at("experiment") != "blocks")
            continue;
        // What the report teaches: dirty writes what it obtained, and so
        // does clean below the mapping threshold, but not above it.
        const double written = static_cast<double>(number(row, "Private_Dirty")) / kib;
        const bool mapped = number(row, "block") >= 131072;
        if (row.at("probe") == "dirty" || !mapped)
            EXPECT_GT(written, 0.85);
        else
            EXPECT_LT(written, 0.25);
        // The whole process grows by what the probe maps, resident or not:
        // clean's mapped blocks are obtained but hardly resident.
        EXPECT_LE(labs(number(row, "VmSize") - number(row, "Size")), 512)
            << "VmSize " << number(row, "VmSize") << ", Size " << number(row, "Size");
    }
}

// null started as a program that forks nothing first would start it, and
// measured asleep at its pause; its minor faults.
long faults_of_null_spawned() {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    char *argv[] = {const_cast<char *>(null_probe.c_str()), nullptr};
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    EXPECT_EQ(read_some(out[0], banner(pid).size(), 10), banner(pid));
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    const double start = now();
    while (slurp(stat).find(") S ") == std::string::npos && now() - start < 10)
        pause_briefly();
    const std::vector<long> after_name = numbers_in(slurp(stat).substr(slurp(stat).rfind(')') + 1));
    close(in[1]);
    close(out[0]);
    int status = -1;
    EXPECT_TRUE(await_end(pid, 10, &status, nullptr));
    return after_name.size() > 6 ? after_name[6] : -1;
}

// The baseline's faults are null's own, not copies of memkit's pages made by
// memkit's child before its exec.
TEST(Report, NullsFaultsAreItsOwn) {
    const Outcome outcome = run({memkit, "-s", "1", "-f", "csv"});
    ASSERT_TRUE(exited(outcome.status, 0)) << describe(outcome.status) << outcome.err;
    const std::vector<Fields> rows = csv_rows(outcome.out);
    ASSERT_FALSE(rows.empty());
    // The first start of a spawned program faults the spawner's own pages as well.
    faults_of_null_spawned();
    const long own = faults_of_null_spawned();
    // Where the library is mapped moves a few of them, eight at most on a
    // busy machine, as the tutorial says of every row's.
    EXPECT_LE(labs(number(rows[0], "minor_faults") - own), 8)
        << number(rows[0], "minor_faults") << " in the report, " << own << " spawned";
}

// --- what each experiment of the report teaches ----------------------------

constexpr long report_kib = 16384;

// The rows of one experiment from a run of the report, at 16 MiB.
std::vector<Fields> experiment_rows(const std::string &experiment) {
    const Outcome outcome = run({memkit, "-s", std::to_string(report_kib), "-f", "json"});
    EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status) << outcome.err;
    const std::vector<Fields> all = json_rows(outcome.out);
    std::vector<Fields> rows;
    std::copy_if(all.begin(), all.end(), std::back_inserter(rows),
                 [&](const Fields &row) { return row.at("experiment") == experiment; });
    return rows;
}

// A figure of a row as a share of the size.
double share_of(const Fields &row, const std::string &name) {
    return static_cast<double>(number(row, name)) / report_kib;
}

// The row of a pause and process at a step; one of zeros, and a failure, if none.
Fields row_of(const std::vector<Fields> &rows, const std::string &pause, const std::string &process,
              const std::string &step) {
    const auto found = std::find_if(rows.begin(), rows.end(), [&](const Fields &row) {
        return row.at("pause") == pause && row.at("process") == process && row.at("step") == step;
    });
    if (found != rows.end())
        return *found;
    ADD_FAILURE() << "no row for " << pause << " " << process << " at step " << step;
    Fields zeros;
    for (const std::string &name : figures)
        zeros[name] = "0";
    return zeros;
}

long pages_in_report() {
    return report_kib * 1024 / sysconf(_SC_PAGESIZE);
}

TEST(Report, CopyOnWriteSharesUntilTheChildWrites) {
    SKIP_UNDER_HUGE_PAGES();
    const std::vector<Fields> rows = experiment_rows("copy_on_write");
    ASSERT_EQ(rows.size(), 10u);
    for (const std::string step : {"4096", "1"}) {
        SCOPED_TRACE("step " + step);
        EXPECT_GT(share_of(row_of(rows, "written", "parent", step), "Private_Dirty"), 0.95);
        // Right after the fork every page is in both: shared, and half of it charged to each.
        for (const std::string process : {"parent", "child"}) {
            SCOPED_TRACE(process + " after the fork");
            const Fields &row = row_of(rows, "forked", process, step);
            EXPECT_GT(share_of(row, "Shared_Dirty"), 0.95);
            EXPECT_LT(share_of(row, "Private_Dirty"), 0.05);
            EXPECT_NEAR(share_of(row, "Pss") / share_of(row, "Rss"), 0.5, 0.05);
        }
        // The child's writes copied half of it: private in both, and a fault a page.
        for (const std::string process : {"parent", "child"}) {
            SCOPED_TRACE(process + " after the child's writes");
            const Fields &row = row_of(rows, "child wrote", process, step);
            EXPECT_NEAR(share_of(row, "Private_Dirty"), 0.5, 0.05);
            EXPECT_NEAR(share_of(row, "Shared_Dirty"), 0.5, 0.05);
            EXPECT_NEAR(share_of(row, "Pss"), 0.75, 0.05);
        }
        // The child's faults count from the fork, not less null's: a few for
        // the stack and the like, then one a page it copies.
        const long at_fork = number(row_of(rows, "forked", "child", step), "minor_faults");
        EXPECT_GE(at_fork, 0);
        EXPECT_LT(at_fork, pages_in_report() / 10);
        const long copies =
            number(row_of(rows, "child wrote", "child", step), "minor_faults") - at_fork;
        EXPECT_GE(copies, pages_in_report() / 2);
        EXPECT_LE(copies, pages_in_report() / 2 + pages_in_report() / 10);
    }
}

TEST(Report, TouchingReadsTheZeroPageAndWritesAPageAFault) {
    SKIP_UNDER_HUGE_PAGES();
    const std::vector<Fields> rows = experiment_rows("touching");
    ASSERT_EQ(rows.size(), 4u);
    const Fields &obtained = rows[0], &read = rows[1], &first = rows[2], &second = rows[3];
    EXPECT_LT(share_of(obtained, "Rss"), 0.02);
    EXPECT_LT(share_of(read, "Rss"), 0.02);
    EXPECT_GE(number(read, "minor_faults") - number(obtained, "minor_faults"), pages_in_report());
    EXPECT_NEAR(share_of(first, "Rss"), 0.5, 0.03);
    EXPECT_NEAR(share_of(second, "Rss"), 1, 0.03);
    EXPECT_NEAR(share_of(second, "Private_Dirty"), 1, 0.03);
    for (const Fields *half : {&first, &second}) {
        const long faults = number(*half, "minor_faults") - number(half[-1], "minor_faults");
        EXPECT_GE(faults, pages_in_report() / 2) << half->at("pause");
        EXPECT_LE(faults, pages_in_report() / 2 + pages_in_report() / 10) << half->at("pause");
    }
}

// Whether the folder where the probes make their files, $TMPDIR or /var/tmp,
// keeps them in memory.
bool temporary_in_memory() {
    const char *tmpdir = getenv("TMPDIR");
    struct statfs where {};
    EXPECT_EQ(statfs(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/var/tmp", &where), 0);
    return where.f_type == TMPFS_MAGIC || where.f_type == RAMFS_MAGIC;
}

TEST(Report, FileMappingsSharedPagesAgainstPrivateCopies) {
    if (temporary_in_memory())
        GTEST_SKIP() << "mapped's folder is a tmpfs, whose pages in the cache count as dirty";
    const std::vector<Fields> rows = experiment_rows("file_mappings");
    ASSERT_EQ(rows.size(), 3u);
    const Fields &read = rows[0], &copied = rows[1], &shared = rows[2];
    // Read: the page cache's own pages, clean, in Rss but not Anonymous.
    EXPECT_GT(share_of(read, "Rss"), 0.95);
    EXPECT_GT(share_of(read, "Private_Clean") + share_of(read, "Shared_Clean"), 0.95);
    EXPECT_LT(share_of(read, "Anonymous"), 0.02);
    // Written through MAP_PRIVATE: copies of them, anonymous.
    EXPECT_GT(share_of(copied, "Private_Dirty"), 0.95);
    EXPECT_GT(share_of(copied, "Anonymous"), 0.95);
    // Written through MAP_SHARED: the page cache's pages, dirty, still not anonymous.
    EXPECT_GT(share_of(shared, "Private_Dirty") + share_of(shared, "Shared_Dirty"), 0.95);
    EXPECT_LT(share_of(shared, "Anonymous"), 0.02);
    EXPECT_GT(share_of(shared, "Rss"), 0.95);
}

TEST(Report, FreeingWhatMallocTrimGivesBack) {
    SKIP_UNDER_HUGE_PAGES();
    const std::vector<Fields> rows = experiment_rows("freeing");
    ASSERT_EQ(rows.size(), 12u);
    // Each run's three pauses: after the frees, after malloc_trim(0), after calloc again.
    struct Expected {
        std::string block, step;
        double freed_at_least, freed_at_most, trimmed_at_least, trimmed_at_most;
    };
    const Expected runs[] = {
        // All freed: the top of the heap shrinks at once.
        {"1024", "1", -0.02, 0.02, -0.02, 0.02},
        // 1 in 2 freed: none of the free chunks of 1 KiB holds a whole page.
        {"1024", "2", 0.95, 1.1, 0.95, 1.1},
        // malloc_trim gives back the whole pages inside free chunks: 3 in 4 of
        // 16 KiB with pages of 4 KiB; with larger pages, hardly any.
        {"16384", "2", 0.95, 1.1, 0.5, sysconf(_SC_PAGESIZE) == 4096 ? 0.8 : 1.1},
        // Mappings of their own, given back by free itself.
        {"1048576", "1", -0.02, 0.02, -0.02, 0.02}};
    for (size_t at = 0; at < 4; at++) {
        const Expected &e = runs[at];
        const Fields &freed = rows[at * 3], &trimmed = rows[at * 3 + 1];
        SCOPED_TRACE(e.block + " " + e.step);
        EXPECT_EQ(freed.at("block"), e.block);
        EXPECT_EQ(freed.at("step"), e.step);
        EXPECT_EQ(trimmed.at("pause"), "trimmed");
        EXPECT_GE(share_of(freed, "Rss"), e.freed_at_least);
        EXPECT_LE(share_of(freed, "Rss"), e.freed_at_most);
        EXPECT_GE(share_of(trimmed, "Rss"), e.trimmed_at_least);
        EXPECT_LE(share_of(trimmed, "Rss"), e.trimmed_at_most);
    }
}

// The figure of a row less that of the row before it.
long gained(const Fields &row, const Fields &before, const std::string &name) {
    return number(row, name) - number(before, name);
}

TEST(Report, HugePagesFromAFaultEach) {
    if (huge_pages_off())
        GTEST_SKIP() << "transparent huge pages are off, and memkit leaves huge_pages out";
    if (!slurp(thp + "use_zero_page").starts_with("1"))
        GTEST_SKIP() << thp << "use_zero_page is 0: a read takes a huge page of its own";
    const long huge = strtol(slurp(thp + "hpage_pmd_size").c_str(), nullptr, 10) / 1024;
    const long huge_pages = report_kib / huge;
    const std::vector<Fields> rows = experiment_rows("huge_pages");
    ASSERT_EQ(rows.size(), 4u);
    const Fields &advised = rows[0], &read = rows[1], &one = rows[2], &all = rows[3];
    EXPECT_EQ(read.at("pause"), "read all");
    EXPECT_LT(share_of(advised, "Rss"), 0.02);
    // The huge zero page: nothing in memory, a fault for each huge page.
    EXPECT_LT(share_of(read, "Rss"), 0.02);
    EXPECT_GE(gained(read, advised, "minor_faults"), huge_pages);
    EXPECT_LE(gained(read, advised, "minor_faults"), huge_pages + 64);
    // One byte: a huge page.
    EXPECT_GE(gained(one, read, "AnonHugePages"), huge);
    EXPECT_GE(gained(one, read, "Rss"), huge);
    EXPECT_LE(gained(one, read, "Rss"), huge + 256);
    EXPECT_GT(share_of(all, "AnonHugePages"), 0.9);
    EXPECT_NEAR(share_of(all, "Rss"), 1, 0.03);
    EXPECT_LE(gained(all, one, "minor_faults"), huge_pages + 64);
}

// The same written blocks, by one thread and by four: each thread's arena
// reserves a heap of 64 MiB, of which only what is used is in memory, unless
// the tunable that memkit adds, after the ones it inherits, has them share.
TEST(Report, ArenasReserveAddressSpaceNotMemory) {
    SKIP_UNDER_HUGE_PAGES();
    const long heap_kb = 65536; // what an arena's heap reserves, on a 64-bit system
    for (const std::string inherited : {"", "glibc.malloc.arena_max=8"}) {
        SCOPED_TRACE("GLIBC_TUNABLES=" + inherited);
        Inherit inherit;
        if (!inherited.empty())
            inherit.environment = {"GLIBC_TUNABLES=" + inherited};
        const Outcome outcome =
            run({memkit, "-s", std::to_string(report_kib), "-e", "arenas", "-f", "json"}, inherit);
        ASSERT_TRUE(exited(outcome.status, 0)) << describe(outcome.status) << outcome.err;
        const std::vector<Fields> all = json_rows(outcome.out);
        std::vector<Fields> rows;
        std::copy_if(all.begin(), all.end(), std::back_inserter(rows),
                     [](const Fields &row) { return row.at("experiment") == "arenas"; });
        ASSERT_EQ(rows.size(), 3u);
        const Fields &one = rows[0], &four = rows[1], &shared = rows[2];
        EXPECT_EQ(one.at("threads") + four.at("threads") + shared.at("threads"), "144");
        EXPECT_EQ(shared.at("tunables"), "glibc.malloc.arena_max=1");
        for (const Fields *row : {&one, &four, &shared}) {
            EXPECT_GE(share_of(*row, "Rss"), 1);
            EXPECT_LE(share_of(*row, "Rss"), 1.1);
        }
        EXPECT_GE(number(one, "Size"), heap_kb);
        EXPECT_GE(number(one, "Reserved"), heap_kb - report_kib * 11 / 10);
        EXPECT_GE(number(four, "Size"), 4 * heap_kb);
        EXPECT_GE(number(four, "Reserved"), 4 * heap_kb - report_kib * 11 / 10);
        // One arena: the main one, whose heap grows by brk and reserves nothing.
        EXPECT_LT(share_of(shared, "Size"), 1.1);
        EXPECT_LT(number(shared, "Reserved"), 1024);
    }
}

// MADV_DONTNEED takes the pages at once, MADV_FREE leaves them in Rss as
// LazyFree, and a write takes those back without a fault.
TEST(Report, LazyFreeKeepsThePagesUntilTheKernelNeedsThem) {
    SKIP_UNDER_HUGE_PAGES();
    const std::vector<Fields> rows = experiment_rows("lazy_free");
    ASSERT_EQ(rows.size(), 5u);
    const Fields &written = rows[0], &dropped = rows[1], &lazy = rows[2], &taken_back = rows[3],
                 &rewritten = rows[4];
    EXPECT_NEAR(share_of(written, "Rss"), 1, 0.02);
    EXPECT_NEAR(share_of(dropped, "Rss"), 0.5, 0.02);
    EXPECT_EQ(number(dropped, "LazyFree"), 0);
    EXPECT_NEAR(share_of(lazy, "Rss"), 0.5, 0.02);
    EXPECT_LE(number(lazy, "LazyFree"), report_kib / 2);
    EXPECT_GE(number(lazy, "LazyFree"), report_kib / 2 - lazy_free_batches_kb(4));
    EXPECT_LT(share_of(lazy, "Private_Dirty"), 0.02);
    EXPECT_EQ(number(taken_back, "LazyFree"), 0);
    EXPECT_NEAR(share_of(taken_back, "Private_Dirty"), 0.5, 0.02);
    EXPECT_LT(gained(taken_back, lazy, "minor_faults"), pages_in_report() / 100);
    EXPECT_NEAR(share_of(rewritten, "Rss"), 1, 0.02);
    EXPECT_GE(gained(rewritten, taken_back, "minor_faults"), pages_in_report() / 2);
    EXPECT_LE(gained(rewritten, taken_back, "minor_faults"),
              pages_in_report() / 2 + pages_in_report() / 10);
}

// Memory mapped shared is the kernel's shared memory, not anonymous: the
// child of a fork maps the parent's very pages as it touches them, and
// nothing is copied when either writes.
TEST(Report, SharedMemoryIsOneCopyForBothProcesses) {
    const std::vector<Fields> rows = experiment_rows("shared_memory");
    ASSERT_EQ(rows.size(), 5u);
    const Fields &written = row_of(rows, "written", "parent", "4096");
    EXPECT_NEAR(share_of(written, "RssShmem"), 1, 0.02);
    EXPECT_NEAR(share_of(written, "Pss_Shmem"), 1, 0.02);
    EXPECT_NEAR(share_of(written, "Private_Dirty"), 1, 0.02);
    // A fork copies no entry of a shared mapping's: the child maps none of it yet.
    const Fields &child = row_of(rows, "forked", "child", "4096");
    EXPECT_LT(share_of(child, "Rss"), 0.02);
    EXPECT_EQ(number(child, "RssShmem"), 0);
    EXPECT_NEAR(share_of(row_of(rows, "forked", "parent", "4096"), "Pss_Shmem"), 1, 0.02);
    // The child's writes map half of the parent's pages: shared by both, each
    // charged half of them, and no page copied.
    const Fields &parent = row_of(rows, "child wrote", "parent", "4096");
    const Fields &writer = row_of(rows, "child wrote", "child", "4096");
    EXPECT_NEAR(share_of(parent, "Pss_Shmem"), 0.75, 0.02);
    EXPECT_NEAR(share_of(writer, "Pss_Shmem"), 0.25, 0.02);
    EXPECT_NEAR(share_of(writer, "RssShmem"), 0.5, 0.02);
    EXPECT_NEAR(share_of(parent, "Shared_Dirty"), 0.5, 0.02);
    EXPECT_NEAR(share_of(parent, "Pss") + share_of(writer, "Pss"), 1, 0.02);
    for (const Fields *row : {&written, &child, &parent, &writer}) {
        SCOPED_TRACE(row->at("pause") + " " + row->at("process"));
        EXPECT_LT(share_of(*row, "Anonymous"), 0.02);
    }
    const long faults = gained(writer, child, "minor_faults");
    EXPECT_GE(faults, pages_in_report() / 2);
    EXPECT_LE(faults, pages_in_report() / 2 + pages_in_report() / 10);
}

// A file's pages read after they were dropped from the page cache come from
// the disk at a major fault, and read-ahead brings the rest with the first;
// cached, they cost minor faults alone, fault-around mapping several pages
// at each; with MADV_RANDOM each page is a read of its own.  A file in
// memory cannot be dropped.
// Whether a file of the temporary folder written and on disk leaves the page
// cache when asked to, as the file system that it is on may not let it: a
// page of it that mincore still finds cached says not.
bool drops_pages() {
    const char *tmpdir = getenv("TMPDIR");
    const std::string folder = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/var/tmp";
    const int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd == -1)
        return false;
    const std::string bytes(1 << 20, 'x');
    bool dropped = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                   fdatasync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    void *mapped = mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED, fd, 0);
    std::vector<unsigned char> cached(bytes.size() / static_cast<size_t>(sysconf(_SC_PAGESIZE)));
    dropped = dropped && mapped != MAP_FAILED &&
              mincore(mapped, bytes.size(), cached.data()) == 0 &&
              std::none_of(cached.begin(), cached.end(), [](unsigned char in) { return in & 1; });
    if (mapped != MAP_FAILED)
        munmap(mapped, bytes.size());
    close(fd);
    return dropped;
}

TEST(Report, PageCacheMajorFaultsAgainstMinor) {
    if (temporary_in_memory())
        GTEST_SKIP() << "the temporary folder keeps its files in memory, whose pages cannot be "
                        "dropped: set TMPDIR to a folder on disk";
    if (!drops_pages())
        GTEST_SKIP() << "the file system of the temporary folder keeps a file's pages cached "
                        "when asked to drop them: set TMPDIR to a folder on another";
    const std::vector<Fields> rows = experiment_rows("page_cache");
    ASSERT_EQ(rows.size(), 3u);
    const Fields &cold = rows[0], &cached = rows[1], &random = rows[2];
    for (const Fields *row : {&cold, &cached, &random}) {
        SCOPED_TRACE(row->at("pause"));
        EXPECT_NEAR(share_of(*row, "Rss"), 1, 0.03);
        EXPECT_LT(share_of(*row, "Anonymous"), 0.02);
    }
    EXPECT_GE(number(cold, "major_faults"), 1);
    EXPECT_LT(number(cold, "major_faults"), pages_in_report() / 8);
    EXPECT_LT(number(cold, "minor_faults"), pages_in_report() / 4);
    EXPECT_EQ(gained(cached, cold, "major_faults"), 0);
    EXPECT_GE(gained(cached, cold, "minor_faults"), 1);
    EXPECT_LE(gained(cached, cold, "minor_faults"), pages_in_report() / 4);
    EXPECT_GE(gained(random, cached, "major_faults"), pages_in_report() * 9 / 10);
    EXPECT_LE(gained(random, cached, "major_faults"), pages_in_report() + 64);
}

// A page table maps 2 MiB of 4 KiB pages: one byte written in every 2 MiB
// takes a page table for each page, as much memory as the pages, where the
// same bytes dense share one; huge pages take the memory of the whole span,
// and the kernel keeps a page table for each all the same, to split it by.
TEST(Report, PageTablesCostAsMuchAsSparseMemory) {
    if (huge_pages_off())
        GTEST_SKIP() << "transparent huge pages are off, and memkit leaves page_tables out";
    const long span_kb = strtol(slurp(thp + "hpage_pmd_size").c_str(), nullptr, 10) / 1024;
    const long page_kb = sysconf(_SC_PAGESIZE) / 1024;
    const long pages = report_kib / span_kb;
    const std::vector<Fields> rows = experiment_rows("page_tables");
    ASSERT_EQ(rows.size(), 3u);
    const Fields &sparse = rows[0], &dense = rows[1], &huge = rows[2];
    for (const Fields *row : {&sparse, &dense}) {
        SCOPED_TRACE(row->at("pause"));
        EXPECT_GE(number(*row, "Rss"), pages * page_kb);
        EXPECT_LE(number(*row, "Rss"), pages * page_kb + 64);
    }
    // A page table a page: at least as much as the pages, a few more for
    // the levels above, null's own less or more by a page or two.
    EXPECT_GE(number(sparse, "VmPTE"), pages * page_kb - 2 * page_kb);
    EXPECT_LE(number(sparse, "VmPTE"), pages * page_kb + 8 * page_kb);
    EXPECT_LE(number(dense, "VmPTE"), 4 * page_kb);
    EXPECT_NEAR(share_of(huge, "Rss"), 1, 0.03);
    EXPECT_GT(share_of(huge, "AnonHugePages"), 0.9);
    EXPECT_GE(number(huge, "VmPTE"), number(sparse, "VmPTE") - 4 * page_kb);
    EXPECT_LE(gained(huge, dense, "minor_faults"), pages + 64);
}

// Run by a shell that sets the limit (ulimit -v or -d) to kib KiB first.
std::vector<std::string> under_limit(const std::string &option, long kib,
                                     const std::vector<std::string> &argv) {
    std::vector<std::string> limited = {
        "/bin/sh", "-c", "ulimit " + option + " " + std::to_string(kib) + " && exec \"$0\" \"$@\""};
    limited.insert(limited.end(), argv.begin(), argv.end());
    return limited;
}

// Run by a shell that limits the address space to kib KiB first.
std::vector<std::string> under_address_limit(long kib, const std::vector<std::string> &argv) {
    return under_limit("-v", kib, argv);
}

// A copy of the fixture whose calloc() gives SCARCE_KIB KiB at most, for
// memkit to preload: the build's folder may have a space in its name.
struct Scarce {
    Scratch scratch;
    std::string path = write_file(scratch.path + "/libscarce.so", slurp(SCARCE), 0644);
};

// Where calloc() gives 64 MiB and no more, 128 MiB of blocks cannot all be
// had: clean's, dirty's and freed's, whose rows count what was obtained.
TEST(Report, ShowsMissingBlocksAndEndsWithStatus2) {
    const Scarce scarce;
    Inherit inherit;
    inherit.environment = {"SCARCE_KIB=65536"};
    const Outcome outcome =
        run({memkit, "-a", scarce.path, "-s", "131072", "-f", "json", "-e", "blocks,freeing"},
            inherit, 50);
    EXPECT_TRUE(exited(outcome.status, 2)) << describe(outcome.status) << outcome.err;
    const std::vector<Fields> rows = json_rows(outcome.out);
    std::vector<std::string> not_run;
    for (const auto &[experiment, rows_of] : rows_in_table())
        if (experiment != "baseline" && experiment != "blocks" && experiment != "freeing")
            not_run.push_back(experiment);
    expect_experiments(rows, not_run);
    ASSERT_EQ(rows.size(), 23u) << outcome.out;
    // One for each run: ten of clean and dirty, then four of freed, and
    // freed once more for the blocks it obtains again before a later pause.
    const std::vector<std::string> warnings = lines_of(outcome.err);
    ASSERT_EQ(warnings.size(), 18u) << outcome.err;
    for (size_t at = 1; at <= 10; at++) {
        const Fields &row = rows[at];
        SCOPED_TRACE(row.at("probe") + " " + row.at("block"));
        const long total = 131072L * 1024 / number(row, "block");
        const long obtained = number(row, "blocks_obtained");
        const long missing = number(row, "blocks_missing");
        EXPECT_EQ(obtained + missing, total);
        EXPECT_GT(missing, total / 4);
        EXPECT_EQ(warnings[at - 1], "memkit: " + row.at("probe") + " 131072 " + row.at("block") +
                                        ": " + std::to_string(missing) + " of " +
                                        std::to_string(total) + " blocks could not be obtained");
        // The share is of what was obtained: dirty wrote all of it.
        if (row.at("probe") == "dirty") {
            const double obtained_kb = static_cast<double>(obtained * number(row, "block")) / 1024;
            EXPECT_GT(static_cast<double>(number(row, "Private_Dirty")) / obtained_kb, 0.85);
        }
    }
    size_t warning = 10;
    for (size_t at = 11; at < rows.size(); at++) {
        const Fields &row = rows[at];
        bool first_of_run = false;
        for (const char *given : {"probe", "block", "step", "threads", "tunables"})
            first_of_run = first_of_run || row.at(given) != rows[at - 1].at(given);
        const long total = 131072L * 1024 / number(row, "block");
        SCOPED_TRACE(row.at("probe") + " " + row.at("block") + " " + row.at("step"));
        EXPECT_EQ(number(row, "blocks_obtained") + number(row, "blocks_missing"), total);
        EXPECT_GT(number(row, "blocks_missing"), total / 4);
        const bool obtains = first_of_run || row.at("pause") == "calloc again";
        if (!obtains || warning >= warnings.size())
            continue;
        std::string operands = " 131072";
        for (const char *given : {"block", "threads", "step"})
            if (!row.at(given).empty())
                operands += " " + row.at(given);
        EXPECT_EQ(warnings[warning++], "memkit: " + row.at("probe") + operands + ": " +
                                           row.at("blocks_missing") + " of " +
                                           std::to_string(total) + " blocks could not be obtained");
    }
    EXPECT_EQ(warning, warnings.size());
}

// Under a limit of address space the kernel can grant no more than it: memkit
// leaves overcommit out and says why, and promised refuses to start.
TEST(Report, LeavesOvercommitOutUnderALimitOfAddressSpace) {
    const std::string limited = "ulimit -v 4194304 && exec \"$0\" \"$@\"";
    const Outcome report = run(
        {"/bin/sh", "-c", limited, memkit, "-s", "1024", "-f", "csv", "-e", "touching,overcommit"});
    EXPECT_TRUE(exited(report.status, 0)) << describe(report.status) << report.err;
    EXPECT_EQ(report.err, "memkit: overcommit left out: this process's address space is limited "
                          "(ulimit -v)\n");
    EXPECT_EQ(report.out.find("\novercommit,"), std::string::npos) << report.out;
    EXPECT_NE(report.out.find("\ntouching,"), std::string::npos) << report.out;
    const Outcome probe = run({"/bin/sh", "-c", limited, promised_probe, "64"});
    EXPECT_TRUE(exited(probe.status, 1)) << describe(probe.status);
    EXPECT_EQ(probe.out, "");
    EXPECT_EQ(probe.err,
              promised_probe + ": this process's address space is limited (ulimit -v)\n");
}

// Under a limit of the address space, a size that a probe would ask past it
// is refused before anything is run or written, in an instant where each of
// millions of callocs would fail after several mmap() calls.
TEST(Report, RefusesASizePastTheAddressSpaceLimitAtOnce) {
    for (const auto &[limit, size] : {std::pair{65536L, "131072"}, std::pair{307200L, "1048576"}}) {
        SCOPED_TRACE(size);
        const Outcome outcome = run(under_address_limit(limit, {memkit, "-s", size}), {}, 20);
        EXPECT_TRUE(exited(outcome.status, 1)) << describe(outcome.status) << outcome.err;
        EXPECT_LT(outcome.seconds, 5);
        EXPECT_EQ(outcome.out, "");
        const std::string start = std::string("memkit: the size is too large for clean ") + size +
                                  " 1024: " + size + " KiB ";
        EXPECT_TRUE(outcome.err.starts_with(start)) << outcome.err;
        EXPECT_NE(outcome.err.find(" more than the address space that this process's limit "
                                   "leaves it (ulimit -v), "),
                  std::string::npos)
            << outcome.err;
    }
}

// --- the probes under an address-space limit -------------------------------

// In KiB, as /proc/meminfo gives them.
long memory_and_swap() {
    const std::string meminfo = slurp("/proc/meminfo");
    return field(meminfo, "MemTotal:") + field(meminfo, "SwapTotal:");
}

// A probe that allocated would, under this limit, count its missing blocks.
TEST(Probe, RefusesMoreThanMemoryAndSwapBeforeAllocating) {
    const std::string too_much = std::to_string(memory_and_swap() + 1);
    const std::string refusal = too_much + " KiB is more than this machine's memory and swap, " +
                                std::to_string(memory_and_swap()) + " KiB\n";
    for (const std::string &program : {clean_probe, dirty_probe}) {
        for (const std::string block : {"1024", "1073741824"}) {
            SCOPED_TRACE(program);
            SCOPED_TRACE(block);
            const Outcome outcome = run(under_address_limit(65536, {program, too_much, block}));
            EXPECT_EQ(outcome.out, "");
            EXPECT_EQ(outcome.err, program.substr(program.rfind('/') + 1).append(": ") + refusal);
            EXPECT_TRUE(exited(outcome.status, 1)) << describe(outcome.status);
        }
    }
    // The probes that take their memory whole refuse it the same way.
    for (const std::string &program :
         {forked_probe, touched_probe, mapped_probe, freed_probe, advised_probe, threaded_probe,
          released_probe, shared_probe, cached_probe, sparse_probe}) {
        SCOPED_TRACE(program);
        const Outcome outcome = run(under_address_limit(65536, {program, too_much}));
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, program.substr(program.rfind('/') + 1).append(": ") + refusal);
        EXPECT_TRUE(exited(outcome.status, 1)) << describe(outcome.status);
    }
    // Up to the machine's memory and swap it tries, and counts what it could
    // not have: whole blocks of 1 GiB, each a page more in its chunk, of
    // which calloc() here gives none.
    const long blocks = memory_and_swap() / 1048576 - 1;
    const std::vector<std::string> at_most = {clean_probe, std::to_string(blocks * 1048576),
                                              "1073741824"};
    const Scarce scarce;
    Inherit inherit;
    inherit.environment = {"LD_PRELOAD=" + scarce.path, "SCARCE_KIB=0"};
    const Outcome tried = run(at_most, inherit);
    const std::string name = clean_probe.substr(clean_probe.rfind('/') + 1);
    EXPECT_EQ(tried.err, name + ": " + std::to_string(blocks) + " of " + std::to_string(blocks) +
                             " blocks could not be obtained\n");
    EXPECT_TRUE(exited(tried.status, 0)) << describe(tried.status);
    // Under a limit of the address space, the limit refuses it first.
    const Outcome limited = run(under_address_limit(65536, at_most));
    EXPECT_TRUE(limited.err.starts_with(name + ": " + at_most[1] +
                                        " KiB is more than the address space that this process's "
                                        "limit leaves it (ulimit -v), "))
        << limited.err;
    EXPECT_TRUE(exited(limited.status, 1)) << describe(limited.status);
}

// A request past the room that the process's limits leave, of its address
// space or of its data, is refused by what it costs before anything is
// obtained, as one past the machine's memory is.
TEST(Probe, RefusesPastItsOwnLimitsBeforeAllocating) {
    struct Refused {
        std::string option; // of ulimit
        std::vector<std::string> argv;
        std::string reason; // after "NAME: " and before the bound
    };
    const std::string address_space =
        "the address space that this process's limit leaves it (ulimit -v), ";
    const std::string data = "the data that this process's limit leaves it (ulimit -d), ";
    const Refused cases[] = {
        // Within the limit as KiB, past it in the allocator's chunks.
        {"-v",
         {clean_probe, "40960", "1"},
         "40960 KiB in blocks of 1 byte takes 1310720 KiB in the allocator's chunks of 32 bytes, "
         "more than " +
             address_space},
        {"-v",
         {dirty_probe, "40960", "16"},
         "40960 KiB in blocks of 16 bytes takes 81920 KiB in the allocator's chunks of 32 bytes, "
         "more than " +
             address_space},
        {"-d",
         {dirty_probe, "40960", "16"},
         "40960 KiB in blocks of 16 bytes takes 81920 KiB in the allocator's chunks of 32 bytes, "
         "more than " +
             data},
        // And each of the 4 threads a stack, a guard page and an arena's heap of 64 MiB.
        {"-v",
         {threaded_probe, "40960", "16", "4"},
         "40960 KiB in blocks of 16 bytes takes " +
             std::to_string(81920 + 4 * (64 + sysconf(_SC_PAGESIZE) / 1024 + 65536)) +
             " KiB in the allocator's chunks of 32 bytes with each thread's stack and arena of "
             "64 MiB, more than " +
             address_space},
        // The child's copies are in its own address space.
        {"-v", {forked_probe, "131072"}, "131072 KiB is more than " + address_space},
        {"-d", {touched_probe, "131072"}, "131072 KiB is more than " + data},
        {"-v", {clean_probe, "131072", "1048576"}, "131072 KiB is more than " + address_space}};
    for (const Refused &refused : cases) {
        SCOPED_TRACE(refused.option + " " + refused.argv[0] + " " + refused.argv[1]);
        const Outcome outcome = run(under_limit(refused.option, 65536, refused.argv));
        const std::string name = refused.argv[0].substr(refused.argv[0].rfind('/') + 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_TRUE(outcome.err.starts_with(name + ": " + refused.reason)) << outcome.err;
        // What is left is less than the limit, by what the probe maps already.
        const std::vector<long> left = numbers_in(outcome.err.substr(outcome.err.rfind(", ")));
        ASSERT_EQ(left.size(), 1u) << outcome.err;
        EXPECT_LT(left[0], 65536);
        EXPECT_GT(left[0], 65536 - 16384);
        EXPECT_TRUE(exited(outcome.status, 1)) << describe(outcome.status);
    }
}

// What a request costs is more than the KiB asked for: small blocks take
// chunks of 32 bytes or more, freed a list of its blocks and as many again,
// forked's child a copy of half.  Each is refused before anything is
// obtained, which the address-space limit would otherwise show.
TEST(Probe, RefusesByWhatTheRequestCosts) {
    const long most = memory_and_swap();
    const std::string tail =
        ", more than this machine's memory and swap, " + std::to_string(most) + " KiB\n";
    struct Refused {
        std::string program;
        std::vector<std::string> operands;
        std::string reason; // after "NAME: KIB " and before the tail
    };
    const std::string sixteenth = std::to_string(most / 16), quarter = std::to_string(most / 4),
                      most_of_it = std::to_string(most * 8 / 10);
    const Refused cases[] = {
        {dirty_probe,
         {sixteenth, "1"},
         "KiB in blocks of 1 byte takes " + std::to_string((most / 16 * 1024 * 32 + 1023) / 1024) +
             " KiB in the allocator's chunks of 32 bytes"},
        // 24 bytes and the header fit in 32: a third more.
        {clean_probe,
         {most_of_it, "24"},
         "KiB in blocks of 24 bytes takes " +
             std::to_string(((most * 8 / 10 * 1024 + 23) / 24 * 32 + 1023) / 1024) +
             " KiB in the allocator's chunks of 32 bytes"},
        {freed_probe, {quarter, "1", "2"}, ""},
        {forked_probe,
         {most_of_it},
         "KiB takes " + std::to_string(most * 8 / 10 + (most * 8 / 10 + 1) / 2) +
             " KiB with the child's copy of half of it"}};
    for (const Refused &refused : cases) {
        SCOPED_TRACE(refused.program + " " + refused.operands[0]);
        std::vector<std::string> argv = refused.operands;
        argv.insert(argv.begin(), refused.program);
        const Outcome outcome = run(under_address_limit(65536, argv));
        EXPECT_EQ(outcome.out, "");
        const std::string name = refused.program.substr(refused.program.rfind('/') + 1);
        const std::string start = name + ": " + refused.operands[0] + " ";
        EXPECT_EQ(outcome.err.substr(0, start.size()), start);
        if (!refused.reason.empty())
            EXPECT_EQ(outcome.err, std::string(start).append(refused.reason).append(tail));
        else
            EXPECT_TRUE(
                outcome.err.ends_with(" with the list of blocks and those obtained again" + tail))
                << outcome.err;
        EXPECT_TRUE(exited(outcome.status, 1)) << describe(outcome.status);
    }
}

// memkit asks each probe for the size: one that a probe would refuse is
// refused before anything is written.
TEST(Report, RefusesASizeThatAProbeWouldBeforeItsOutput) {
    const std::string most = std::to_string(memory_and_swap());
    for (const std::string form : {"table", "json"}) {
        const Outcome outcome = run({memkit, "-s", most, "-f", form});
        EXPECT_EQ(outcome.out, "");
        const std::string start = "memkit: the size is too large for clean " + most + " 1024: ";
        EXPECT_TRUE(outcome.err.starts_with(
            std::string(start).append(most).append(" KiB in blocks of 1024 bytes takes ")))
            << outcome.err;
        EXPECT_TRUE(exited(outcome.status, 1)) << describe(outcome.status);
    }
}

// Where calloc() gives 64 MiB at most; threaded's threads count theirs together.
TEST(Probe, CountsTheBlocksItCouldNotObtainBeforeItsBanner) {
    const Scarce scarce;
    Inherit scarcely;
    scarcely.environment = {"LD_PRELOAD=" + scarce.path, "SCARCE_KIB=65536"};
    for (const std::vector<std::string> &argv :
         {std::vector<std::string>{clean_probe, "131072", "1048576"},
          {dirty_probe, "131072", "1048576"},
          {threaded_probe, "131072", "1048576", "4"}}) {
        const std::string &program = argv[0];
        SCOPED_TRACE(program);
        Running running = launch(argv, scarcely);
        const Outcome outcome = finish(running);
        const std::vector<long> counts = numbers_in(outcome.err);
        ASSERT_EQ(counts.size(), 2u) << outcome.err;
        EXPECT_EQ(counts[1], 128);
        EXPECT_GT(counts[0], 32);
        EXPECT_LT(counts[0], 128);
        const std::string name = program.substr(program.rfind('/') + 1);
        EXPECT_EQ(outcome.err, name + ": " + std::to_string(counts[0]) +
                                   " of 128 blocks could not be obtained\n");
        EXPECT_EQ(outcome.out, banner(running.pid));
        EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status);
    }
}

// --- the limits of a memory cgroup and of address space -------------------

// A memory cgroup of its own below the test's, limited to limit_mib, for
// memkit to run in: cgroup v1's memory controller, where this machine lets
// the test make one; removed at the end of the test.  path is empty where
// it cannot be made.
struct MemoryCgroup {
    std::string path;
    explicit MemoryCgroup(long limit_mib) {
        const std::string cgroups = slurp("/proc/self/cgroup");
        const size_t at = cgroups.find(":memory:");
        if (at == std::string::npos)
            return;
        const size_t from = at + sizeof ":memory:" - 1;
        std::string made = "/sys/fs/cgroup/memory" +
                           cgroups.substr(from, cgroups.find('\n', from) - from) + "/kit_test." +
                           std::to_string(getpid());
        if (mkdir(made.c_str(), 0755) != 0)
            return;
        path = made;
        write_file(path + "/memory.limit_in_bytes", std::to_string(limit_mib << 20) + "\n", 0644);
    }
    // argv, run in the cgroup.
    std::vector<std::string> in_it(const std::vector<std::string> &argv) const {
        std::vector<std::string> command = {
            "/bin/sh", "-c", "echo $$ >" + path + "/cgroup.procs && exec \"$0\" \"$@\""};
        command.insert(command.end(), argv.begin(), argv.end());
        return command;
    }
    ~MemoryCgroup() {
        if (!path.empty())
            rmdir(path.c_str());
    }
    MemoryCgroup(const MemoryCgroup &) = delete;
    MemoryCgroup &operator=(const MemoryCgroup &) = delete;
};

// Where the write to memory.limit_in_bytes is not taken, write_file() fails
// the test: only a cgroup that cannot be made at all skips it.
#define SKIP_WITHOUT(cgroup)                                                                       \
    if ((cgroup).path.empty())                                                                     \
    GTEST_SKIP() << "no memory cgroup can be made here"

// Within a memory cgroup's limit, far below what the machine has available,
// stand-ins that note how many of them run are run one at a time where two
// would take more than the limit leaves.
TEST(Report, RunsNoMoreAtOnceThanTheMemoryCgroupAffords) {
    const MemoryCgroup cgroup(128);
    SKIP_WITHOUT(cgroup);
    const CountingProbes counting;
    // 80000 KiB of 1 KiB blocks: 81250 KiB, of which two are more than 128 MiB.
    for (const std::string &size : {std::string("64"), std::string("80000")}) {
        SCOPED_TRACE(size);
        long most = 0;
        ASSERT_NO_FATAL_FAILURE(
            most_at_once(counting,
                         cgroup.in_it({memkit, "-j", "8", "-p", counting.probes.scratch.path, "-s",
                                       size, "-e", "blocks"}),
                         &most));
        if (size == "64")
            EXPECT_GT(most, 1);
        else
            EXPECT_EQ(most, 1);
    }
}

// A probe that the OOM killer ends, at a memory cgroup's limit, is said to
// be its kill.
TEST(Report, SaysAProbeWasKilledByTheOomKiller) {
    const MemoryCgroup cgroup(64);
    SKIP_WITHOUT(cgroup);
    const Outcome outcome =
        run(cgroup.in_it({"/bin/sh", "-c", "ulimit -v 4194304 && exec \"$0\" \"$@\"", memkit, "-j",
                          "1", "-s", "131072", "-e", "blocks", "-f", "csv"}));
    EXPECT_TRUE(exited(outcome.status, 1)) << describe(outcome.status) << outcome.err;
    EXPECT_NE(outcome.err.find("/clean ended before its pause, with status 137 (killed by the OOM "
                               "killer)\n"),
              std::string::npos)
        << outcome.err;
}

// Under a limit of address space, sizes that a probe would refuse by what it
// starts with and what it maps beside its blocks are refused before any
// output, as the probe would refuse them.
struct Limited {
    const char *what;
    std::string limit_kib; // ulimit -v
    std::vector<std::string> options;
    std::string message; // after "memkit: ", up to the room left
};

void PrintTo(const Limited &l, std::ostream *os) {
    *os << l.what;
}

class RefusesUnderALimit : public testing::TestWithParam<Limited> {};

TEST_P(RefusesUnderALimit, BeforeAnyOutput) {
    // A copy of the library: the build's folder may have a space or a
    // comma, which the list of allocators and LD_PRELOAD cannot hold.
    const Scratch scratch;
    const std::string library =
        write_file(scratch.path + "/larger_start.so", slurp(LARGER_START), 0644);
    const std::string built = LARGER_START;
    const auto copied = [&](std::string text) {
        const size_t at = text.find(built);
        return at == std::string::npos ? text : text.replace(at, built.size(), library);
    };
    std::vector<std::string> argv = {
        "/bin/sh", "-c", "ulimit -v " + GetParam().limit_kib + " && exec \"$0\" \"$@\"", memkit};
    std::transform(GetParam().options.begin(), GetParam().options.end(), std::back_inserter(argv),
                   copied);
    const Outcome outcome = run(argv);
    const std::string message = "memkit: " + copied(GetParam().message);
    EXPECT_TRUE(exited(outcome.status, 1)) << describe(outcome.status) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err.substr(0, message.size()), message) << outcome.err;
    EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
}

INSTANTIATE_TEST_SUITE_P(
    Costs, RefusesUnderALimit,
    testing::Values(
        // One thread's arena is a heap of 64 MiB, which the blocks leave no room for.
        Limited{"threads' arenas",
                "307200",
                {"-s", "290000", "-e", "arenas"},
                "the size is too large for threaded 290000 1024 1: 290000 KiB in blocks of 1024 "
                "bytes takes 360136 KiB in the allocator's chunks of 1040 bytes with each "
                "thread's stack and arena of 64 MiB, more than the address space that this "
                "process's limit leaves it (ulimit -v), "},
        // Room for the blocks beside memkit, not beside the 64 MiB more that
        // the library starts the probe with.
        Limited{"a preloaded library's larger start",
                "200000",
                {"-a", LARGER_START, "-s", "140000", "-e", "blocks"},
                "the size is too large for clean 140000 1024 under " LARGER_START
                ", which starts it at "}));

} // namespace
