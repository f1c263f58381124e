// The baseline that memkit takes off each row, as memkit(1) says: every
// figure of a probe's process less null's, and of another process that
// pauses with it every figure but its minor faults, which count from its own
// start.
#include "cases.h"
#include "paused.h"
#include "report.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using cases::PrintTo;

const std::string memkit = MEMKIT;

// The rows of touched and of forked, at 1 MiB.
std::vector<Fields> report_rows() {
    const Outcome outcome =
        run({memkit, "-s", "1024", "-e", "touching,copy_on_write", "-f", "csv"});
    EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status) << outcome.err;
    return csv_rows(outcome.out);
}

const Fields *row_of(const std::vector<Fields> &rows, const std::string &experiment,
                     const std::string &pause, const std::string &process) {
    const auto found = std::find_if(rows.begin(), rows.end(), [&](const Fields &row) {
        return row.at("experiment") == experiment && row.at("pause") == pause &&
               row.at("process") == process;
    });
    if (found != rows.end())
        return &*found;
    ADD_FAILURE() << "no row of " << experiment << " at " << pause << " for " << process;
    return nullptr;
}

// A row's minor faults, and the least and most that they may be.
struct FaultsCase {
    const char *what;
    const char *experiment, *pause, *process;
    long least, most;
};

const FaultsCase faults_cases[] = {
    // touched has mapped its memory and touched none of it: what it faulted
    // is what null does, less null's; a few move with where the library is
    // mapped, eight at most on a busy machine, as the tutorial says.
    {"the probe's own less null's", "touching", "obtained", "probe", -8, 8},
    // Counted from its fork, never below 0 as less null's whole start would be.
    {"the forked child's from its fork", "copy_on_write", "forked", "child", 0, LONG_MAX}};

class Faults : public testing::TestWithParam<FaultsCase> {};

TEST_P(Faults, AreLessNullsOnlyForTheProbe) {
    const FaultsCase &c = GetParam();
    const std::vector<Fields> rows = report_rows();
    const Fields *row = row_of(rows, c.experiment, c.pause, c.process);
    ASSERT_NE(row, nullptr);
    const long faults = number(*row, "minor_faults");
    EXPECT_GE(faults, c.least);
    EXPECT_LE(faults, c.most);
}

INSTANTIATE_TEST_SUITE_P(Report, Faults, testing::ValuesIn(faults_cases));

// The child's map is less null's as the parent's is: after the fork both
// hold the same mappings.
TEST(Report, AForkedChildsMapIsLessNulls) {
    const std::vector<Fields> rows = report_rows();
    const Fields *parent = row_of(rows, "copy_on_write", "forked", "parent");
    const Fields *child = row_of(rows, "copy_on_write", "forked", "child");
    ASSERT_NE(parent, nullptr);
    ASSERT_NE(child, nullptr);
    for (const char *figure : {"Size", "VmSize"})
        EXPECT_EQ(number(*child, figure), number(*parent, figure)) << figure;
}

// null's faults move with probes that start beside it, and every row is
// less them: it runs alone.  The stand-in for null waits after its pause, a
// second at most, for clean to have looked; clean fails where null has not
// ended before it starts.
TEST(Report, NullRunsAlone) {
    const Scratch probes;
    link_probes(probes.path, "null");
    // The marks beside the stand-ins, wherever the folder is.
    write_file(probes.path + "/null", R"(#!/bin/sh
marks="$(dirname "$0")/null."
touch "${marks}started"
echo "pid $$"; echo ---; echo go; echo "press <Enter> when you're done"
read line
for i in 1 2 3 4 5 6 7 8 9 10; do [ -e "${marks}seen" ] && break; sleep 0.1; done
touch "${marks}ended"
)",
               0755);
    ASSERT_EQ(unlink((probes.path + "/clean").c_str()), 0);
    link_to(clean_probe, probes.path + "/real_clean");
    write_file(probes.path + "/clean", R"(#!/bin/sh
marks="$(dirname "$0")/null."
for i in 1 2 3 4 5 6 7 8 9 10; do [ -e "${marks}started" ] && break; sleep 0.1; done
touch "${marks}seen"
[ -e "${marks}ended" ] || { echo "clean started beside null" >&2; exit 1; }
exec "$(dirname "$0")/real_clean" "$@"
)",
               0755);
    const Outcome outcome =
        run({memkit, "-j", "4", "-p", probes.path, "-s", "64", "-e", "blocks", "-f", "csv"});
    EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status) << outcome.err;
    EXPECT_EQ(csv_rows(outcome.out).size(), 11U) << outcome.out;
}

} // namespace
