// The memory maps and the needed libraries of the programs as built.  A
// sanitized build brings an allocator and libraries of its own, so this
// program is left out of that build.
#include "paused.h"
#include "process.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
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
         {null_probe, clean_probe, dirty_probe, std::string(MEMKIT), std::string(RUNBOUND)}) {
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

// --- the report ------------------------------------------------------------

using Fields = std::map<std::string, std::string>;

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

std::vector<std::string> split(const std::string &line, char separator) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (size_t end; (end = line.find(separator, at)) != std::string::npos; at = end + 1)
        parts.push_back(line.substr(at, end - at));
    parts.push_back(line.substr(at));
    return parts;
}

// The rows of the CSV form, by the names of its first line.
std::vector<Fields> csv_rows(const std::string &text) {
    const std::vector<std::string> lines = lines_of(text);
    std::vector<Fields> rows;
    if (lines.empty())
        return rows;
    const std::vector<std::string> names = split(lines[0], ',');
    for (size_t line = 1; line < lines.size(); line++) {
        const std::vector<std::string> values = split(lines[line], ',');
        EXPECT_EQ(values.size(), names.size()) << lines[line];
        Fields row;
        for (size_t column = 0; column < names.size() && column < values.size(); column++)
            row[names[column]] = values[column];
        rows.push_back(row);
    }
    return rows;
}

// The rows of the JSON form: a list of flat objects, one a line, with
// strings, whole numbers and null as values; null is read as the empty text.
std::vector<Fields> json_rows(const std::string &text) {
    std::vector<Fields> rows;
    EXPECT_EQ(text.substr(0, 1), "[");
    EXPECT_EQ(text.substr(text.size() < 2 ? 0 : text.size() - 2), "]\n");
    for (const std::string &line : lines_of(text)) {
        const size_t open = line.find('{'), close = line.rfind('}');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        Fields row;
        for (const std::string &pair : split(line.substr(open + 1, close - open - 1), ',')) {
            const size_t colon = pair.find("\": ");
            std::string name = pair.substr(pair.find('"') + 1, colon - pair.find('"') - 1);
            std::string value = pair.substr(colon + 3);
            if (value == "null")
                value = "";
            else if (value.front() == '"')
                value = value.substr(1, value.size() - 2);
            row[name] = value;
        }
        rows.push_back(row);
    }
    return rows;
}

const std::string memkit = MEMKIT;

// The figures that two runs may see apart by a few pages or faults.
const std::vector<std::string> figures = {
    "Size",          "Rss",           "Pss",           "Shared_Clean", "Shared_Dirty",
    "Private_Clean", "Private_Dirty", "AnonHugePages", "VmSize",       "minor_faults"};

bool near(long a, long b) {
    const long apart = labs(a - b), larger = std::max(labs(a), labs(b));
    return apart <= 64 || apart <= larger / 10;
}

long number(const Fields &row, const std::string &name) {
    return strtol(row.at(name).c_str(), nullptr, 10);
}

// The table's line for a row: block and probe, then its numbers.
std::vector<long> table_numbers(const std::string &table, const Fields &row) {
    const long block = number(row, "block");
    const std::string label = block >= 1048576 ? std::to_string(block / 1048576) + " MiB"
                                               : std::to_string(block / 1024) + " KiB";
    for (const std::string &line : lines_of(table)) {
        const std::vector<long> numbers = numbers_in(line);
        if (line.find(" " + label + "  " + row.at("probe") + " ") != std::string::npos)
            return std::vector<long>(numbers.begin() + 1, numbers.end());
    }
    ADD_FAILURE() << "no line for " << label << " " << row.at("probe") << " in\n" << table;
    return {};
}

// Three runs of the report, one in each form, agree on every row.
TEST(Report, TableCsvAndJsonAgree) {
    const Outcome outputs[] = {run({memkit, "-s", "2048", "-f", "csv"}),
                               run({memkit, "-s", "2048", "-f", "json"}),
                               run({memkit, "-s", "2048"})};
    for (const Outcome &outcome : outputs) {
        ASSERT_TRUE(exited(outcome.status, 0)) << describe(outcome.status) << outcome.err;
        EXPECT_EQ(outcome.err, "");
    }
    const std::vector<Fields> csv = csv_rows(outputs[0].out);
    const std::vector<Fields> json = json_rows(outputs[1].out);
    ASSERT_EQ(csv.size(), 11u) << outputs[0].out;
    ASSERT_EQ(json.size(), csv.size()) << outputs[1].out;
    EXPECT_EQ(csv[0].at("experiment"), "baseline");
    EXPECT_EQ(csv[0].at("probe"), "null");
    for (size_t at = 0; at < csv.size(); at++) {
        SCOPED_TRACE(csv[at].at("probe") + " " + csv[at].at("block"));
        const Fields &row = csv[at];
        ASSERT_EQ(json[at].size(), row.size());
        for (const auto &[name, value] : row)
            if (std::find(figures.begin(), figures.end(), name) == figures.end())
                EXPECT_EQ(json[at].at(name), value) << name;
            else
                EXPECT_TRUE(near(number(json[at], name), number(row, name)))
                    << name << ": " << json[at].at(name) << " against " << value;
        if (at == 0)
            continue;
        EXPECT_EQ(number(row, "blocks_obtained"), 2048L * 1024 / number(row, "block"));
        EXPECT_EQ(number(row, "blocks_missing"), 0);
        // Size, Rss, Pss, shared, Private_Dirty, AnonHugePages, VmSize, faults,
        // blocks obtained and missing, then the share of what was obtained in per cent.
        const std::vector<long> shown = table_numbers(outputs[2].out, row);
        ASSERT_EQ(shown.size(), 11u);
        const long table_figures[] = {shown[0], shown[1], shown[2], shown[4], shown[5], shown[7]};
        const std::string names[] = {"Size",          "Rss",           "Pss",
                                     "Private_Dirty", "AnonHugePages", "minor_faults"};
        for (size_t figure = 0; figure < 6; figure++)
            EXPECT_TRUE(near(table_figures[figure], number(row, names[figure])))
                << names[figure] << ": " << table_figures[figure] << " in the table";
        EXPECT_TRUE(near(shown[3], number(row, "Shared_Clean") + number(row, "Shared_Dirty")));
        EXPECT_EQ(shown[8], number(row, "blocks_obtained"));
        EXPECT_EQ(shown[9], 0);
        EXPECT_NEAR(static_cast<double>(shown[10]), static_cast<double>(shown[4]) * 100 / 2048, 1);
        // What the report teaches: dirty writes what it obtained, and so
        // does clean below the mapping threshold, but not above it.
        const double written = static_cast<double>(number(row, "Private_Dirty")) / 2048;
        const bool mapped = number(row, "block") >= 131072;
        if (row.at("probe") == "dirty" || !mapped)
            EXPECT_GT(written, 0.85);
        else
            EXPECT_LT(written, 0.25);
    }
}

// Run by a shell that limits the address space to kib KiB first.
std::vector<std::string> under_address_limit(long kib, const std::vector<std::string> &argv) {
    std::vector<std::string> limited = {
        "/bin/sh", "-c", "ulimit -v " + std::to_string(kib) + " && exec \"$0\" \"$@\""};
    limited.insert(limited.end(), argv.begin(), argv.end());
    return limited;
}

// Under a 64 MiB address space, 128 MiB of blocks cannot all be had.
TEST(Report, ShowsMissingBlocksAndEndsWithStatus2) {
    const Outcome outcome = run(under_address_limit(65536, {memkit, "-s", "131072", "-f", "json"}));
    EXPECT_TRUE(exited(outcome.status, 2)) << describe(outcome.status) << outcome.err;
    const std::vector<Fields> rows = json_rows(outcome.out);
    ASSERT_EQ(rows.size(), 11u) << outcome.out;
    const std::vector<std::string> warnings = lines_of(outcome.err);
    ASSERT_EQ(warnings.size(), 10u) << outcome.err;
    for (size_t at = 1; at < rows.size(); at++) {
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
    // Up to the machine's memory and swap it tries, and counts what it could not have.
    const Outcome at_most = run(
        under_address_limit(65536, {clean_probe, std::to_string(memory_and_swap()), "1073741824"}));
    const long blocks = (memory_and_swap() + 1048575) / 1048576;
    const std::string name = clean_probe.substr(clean_probe.rfind('/') + 1);
    EXPECT_EQ(at_most.err, name + ": " + std::to_string(blocks) + " of " + std::to_string(blocks) +
                               " blocks could not be obtained\n");
    EXPECT_TRUE(exited(at_most.status, 0)) << describe(at_most.status);
}

TEST(Probe, CountsTheBlocksItCouldNotObtainBeforeItsBanner) {
    for (const std::string &program : {clean_probe, dirty_probe}) {
        SCOPED_TRACE(program);
        Running running = launch(under_address_limit(65536, {program, "131072", "1048576"}));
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

} // namespace
