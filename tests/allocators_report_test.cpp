// memkit under several allocators, run as a user would: an inert shared
// object of the tests' own stands in for any allocator, and Debian's
// libraries, where they are installed, show what preloading one changes.
// A sanitized probe takes no library preloaded before its runtime, so the
// sanitized build leaves this program out.
#include "process.h"
#include "report.h"
#include "table.h"
#include "xml.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <vector>

namespace {

const std::string memkit = MEMKIT;

Outcome report(const std::vector<std::string> &options, const Inherit &inherit = {}) {
    std::vector<std::string> argv = options;
    argv.insert(argv.begin(), memkit);
    Outcome outcome = run(argv, inherit);
    EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status) << outcome.err;
    return outcome;
}

// Each experiment's rows under each allocator in turn, the baseline first;
// the preloaded rows say what the calls, the arenas and the tunables that
// only glibc knows mean there.
TEST(Allocators, RowsCarryTheirAllocatorAndWhatTheyMeanThere) {
    const Library built(PRELOADED);
    const std::string &preloaded = built.path;
    const std::vector<Fields> rows = csv_rows(
        report({"-a", "glibc," + preloaded, "-s", "64", "-e", "blocks,freeing,arenas", "-f", "csv"})
            .out);
    std::vector<std::pair<std::string, std::string>> runs; // experiment, allocator
    for (const Fields &row : rows) {
        const std::pair<std::string, std::string> at = {row.at("experiment"), row.at("allocator")};
        if (runs.empty() || runs.back() != at)
            runs.push_back(at);
        std::string meaning; // what the note says, if it has one
        if (row.at("allocator") != "glibc" && row.at("pause") == "trimmed")
            meaning = "malloc_trim is glibc's: it trims glibc's own heap";
        else if (row.at("allocator") != "glibc" && !row.at("tunables").empty())
            meaning = "glibc.malloc.arena_max is glibc's";
        else if (row.at("allocator") != "glibc" && row.at("experiment") == "arenas")
            meaning = "arenas are glibc's: another allocator gives threads memory its own way";
        // None where the row means what it means under glibc's.
        const std::string said =
            meaning.empty() ? row.at("note") : row.at("note").substr(0, meaning.size());
        EXPECT_EQ(said, meaning) << row.at("allocator") << " " << row.at("pause");
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"baseline", "glibc"}, {"baseline", preloaded}, {"blocks", "glibc"}, {"blocks", preloaded},
        {"freeing", "glibc"},  {"freeing", preloaded},  {"arenas", "glibc"}, {"arenas", preloaded}};
    EXPECT_EQ(runs, expected);
    size_t per_allocator = 0;
    for (const auto &[experiment, rows_of] : rows_in_table())
        if (experiment == "baseline" || experiment == "blocks" || experiment == "freeing" ||
            experiment == "arenas")
            per_allocator += rows_of;
    EXPECT_EQ(rows.size(), 2 * per_allocator);
}

// A run's tunables reach its probe beside the allocator that is preloaded:
// under the fixture, which leaves glibc's allocator in place, arena_max=1
// still keeps the four threads in the main arena, which reserves nothing.
TEST(Allocators, TheRunsTunablesReachTheProbeBesideThePreload) {
    const Library built(PRELOADED);
    const std::string &preloaded = built.path;
    const std::vector<Fields> rows =
        csv_rows(report({"-a", preloaded, "-s", "64", "-e", "arenas", "-f", "csv"}).out);
    ASSERT_EQ(rows.size(), 4u);
    const Fields &four = rows[2], &shared = rows[3];
    EXPECT_EQ(four.at("threads") + " " + four.at("tunables"), "4 ");
    EXPECT_EQ(shared.at("threads") + " " + shared.at("tunables"), "4 glibc.malloc.arena_max=1");
    // Each thread's arena reserves most of a heap of 64 MiB.
    EXPECT_GT(std::stol(four.at("Reserved")), 3 * 60000);
    EXPECT_LT(std::stol(shared.at("Reserved")), 1024);
}

// A list option given again adds to the list, and the same library in two
// of them is refused as in one.
TEST(Allocators, ARepeatedListOptionAddsToTheList) {
    const Library first(PRELOADED), second(PRELOADED);
    std::vector<std::pair<std::string, std::string>> runs; // experiment, allocator
    for (const Fields &row : csv_rows(report({"-a", first.path, "-a", "glibc," + second.path, "-s",
                                              "64", "-e", "blocks", "-e", "arenas", "-f", "csv"})
                                          .out)) {
        const std::pair<std::string, std::string> at = {row.at("experiment"), row.at("allocator")};
        if (runs.empty() || runs.back() != at)
            runs.push_back(at);
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"baseline", first.path}, {"baseline", "glibc"}, {"baseline", second.path},
        {"blocks", first.path},   {"blocks", "glibc"},   {"blocks", second.path},
        {"arenas", first.path},   {"arenas", "glibc"},   {"arenas", second.path}};
    EXPECT_EQ(runs, expected);
    const Outcome again =
        run({memkit, "-a", "glibc," + first.path, "-a", first.path, "-e", "baseline"});
    EXPECT_TRUE(exited(again.status, 1)) << describe(again.status);
    EXPECT_EQ(again.err, "memkit: allocator '" + first.path + "' is '" + first.path + "' again\n");
    EXPECT_EQ(again.out, "");
}

// A path that CSV must quote and JSON escape, and glibc's tunables, which
// the rows of another allocator say do not reach it.
TEST(Allocators, ThePathIsQuotedAndTheTunablesNoted) {
    const Scratch scratch;
    const std::string library = scratch.path + "/lib\"q\\uote.so";
    write_file(library, slurp(PRELOADED), 0644);
    Inherit inherit;
    inherit.environment = {"GLIBC_TUNABLES=glibc.malloc.top_pad=0"};
    const std::vector<std::string> options = {"-a", "glibc," + library, "-s", "64", "-e", "blocks"};
    std::vector<std::string> csv = options, json = options;
    csv.insert(csv.end(), {"-f", "csv"});
    json.insert(json.end(), {"-f", "json"});
    const std::vector<Fields> rows = csv_rows(report(csv, inherit).out);
    ASSERT_EQ(rows.size(), 22u);
    for (const Fields &row : rows) {
        const bool glibc = row.at("allocator") == "glibc";
        EXPECT_TRUE(glibc || row.at("allocator") == library) << row.at("allocator");
        EXPECT_EQ(row.at("note").find("tunables") != std::string::npos, !glibc) << row.at("note");
    }
    const std::string text = report(json, inherit).out;
    EXPECT_NE(text.find("\"allocator\": \"" + scratch.path + "/lib\\\"q\\\\uote.so\""),
              std::string::npos)
        << text;
    const std::string table = report(options, inherit).out;
    EXPECT_NE(table.find("glibc's malloc tunables are set in the environment"), std::string::npos)
        << table;
}

// Side by side, each row shows each allocator's figures as the CSV has them:
// Private_Dirty in kB and as a share for the blocks, and, where a figure
// means something else under the other allocator, none.
TEST(Allocators, TheTableShowsThemSideBySide) {
    const Library built(PRELOADED);
    const std::string &preloaded = built.path;
    const std::vector<std::string> options = {"-a", "glibc," + preloaded, "-s", "1024",
                                              "-e", "blocks,freeing"};
    std::vector<std::string> csv = options;
    csv.insert(csv.end(), {"-f", "csv"});
    const std::vector<Fields> rows = csv_rows(report(csv).out);
    const std::vector<std::string> table = lines_of(report(options).out);
    const auto section = std::find_if(table.begin(), table.end(), [](const std::string &line) {
        return line.starts_with("clean and dirty: ");
    });
    // The heading may take two lines; the allocators' names follow it.
    const auto heading =
        std::find_if(section, table.end(),
                     [](const std::string &line) {
                         return line.find_first_not_of(' ') != std::string::npos &&
                                line.compare(line.find_first_not_of(' '), 6, "glibc ") == 0;
                     }) -
        1;
    ASSERT_LT(heading, table.end() - 1);
    const std::string library = preloaded.substr(preloaded.rfind('/') + 1);
    EXPECT_EQ(words_of(heading[1]), (std::vector<std::string>{"glibc", library}));
    EXPECT_EQ(words_of(heading[2]),
              (std::vector<std::string>{"block", "probe", "kB", "%", "kB", "%"}));
    for (int at = 0; at < 10; at++) {
        const std::vector<std::string> words = words_of(heading[3 + at]);
        // "1 KiB clean 1040 102 % 1040 102 %"
        ASSERT_EQ(words.size(), 9u) << heading[3 + at];
        // The two baselines first, then the blocks under glibc, then under the other.
        const Fields &glibc = rows[2 + static_cast<size_t>(at)];
        const Fields &other = rows[2 + 10 + static_cast<size_t>(at)];
        EXPECT_EQ(words[2], glibc.at("probe"));
        for (const auto &[shown, row] : {std::pair{3, glibc}, std::pair{6, other}}) {
            const long kb = strtol(words[static_cast<size_t>(shown)].c_str(), nullptr, 10);
            EXPECT_LE(labs(kb - number(row, "Private_Dirty")), 64) << heading[3 + at];
            const double obtained =
                static_cast<double>(number(row, "blocks_obtained") * number(row, "block")) / 1024;
            EXPECT_NEAR(strtod(words[static_cast<size_t>(shown) + 1].c_str(), nullptr),
                        static_cast<double>(kb) * 100 / obtained, 1)
                << heading[3 + at];
        }
    }
    // malloc_trim under the other allocator: no figure, and a note to say why.
    int trimmed = 0;
    for (const std::string &line : table)
        if (line.find(" trimmed ") != std::string::npos) {
            const std::vector<std::string> words = words_of(line);
            ASSERT_EQ(words.size(), 8u) << line;
            EXPECT_EQ(words[6], "-") << line;
            EXPECT_EQ(words[7], "-") << line;
            EXPECT_NE(words[4], "-") << line;
            trimmed++;
        }
    EXPECT_EQ(trimmed, 4);
    EXPECT_NE(std::find(table.begin(), table.end(),
                        "-: malloc_trim is glibc's: it trims glibc's own heap and none of this "
                        "allocator's."),
              table.end());
}

// Eight allocators by paths of 240 characters make sections side by side
// of many KiB each, written whole: a line of the table for each row that
// each allocator has in the CSV.
TEST(Allocators, ALongTableSideBySideIsWrittenWhole) {
    const Library built(PRELOADED);
    std::string list;
    for (int copy = 1; copy <= 8; copy++) {
        std::string path = built.scratch.path + "/lib" + std::to_string(copy);
        path.append(240 - 3 - path.size(), 'x').append(".so");
        write_file(path, slurp(built.path), 0644);
        list += (list.empty() ? "" : ",") + path;
    }
    const Outcome table = report({"-a", list, "-s", "256"});
    const size_t rows = csv_rows(report({"-a", list, "-s", "256", "-f", "csv"}).out).size();
    ASSERT_TRUE(table.out.ends_with("\n")) << table.out.substr(table.out.size() - 200);
    size_t lines = 0;
    for (const std::string &line : lines_of(table.out)) {
        const size_t label = line.find_first_not_of(' ');
        const size_t end = line.find("  ", label);
        if (label == std::string::npos || end == std::string::npos || end > 8)
            continue;
        const std::string unit = line.substr(label, end - label);
        lines +=
            unit == "-" || unit.ends_with(" B") || unit.ends_with(" KiB") || unit.ends_with(" MiB");
    }
    EXPECT_EQ(lines * 8, rows) << table.out.size() << " bytes";
}

// The picture: a document that any XML reader takes, whose sweep has a
// curve for each allocator and probe in each of its two charts, whose other
// experiments have a bar for each allocator and row, each of which says what
// it stands for, with the labels and facts that make it readable alone.
TEST(Allocators, ThePictureHasASeriesForEachAllocatorAndProbe) {
    const Library built(PRELOADED);
    const std::string &preloaded = built.path;
    // 1 MiB, so that MADV_FREE's half fills the kernel's lazy-free batches
    // of 31 pages whichever processors the call runs on: at 256 KiB its 32
    // pages may be split between two batches, neither full, and counted 0.
    const Outcome outcome =
        report({"-a", "glibc," + preloaded, "-s", "1024", "-e",
                "blocks,sweep,freeing,huge_pages,arenas,lazy_free", "-f", "svg"});
    const std::string &document = outcome.out;
    // Where this process may have no huge pages, memkit leaves them out.
    const bool huge_pages = outcome.err.find("huge_pages left out") == std::string::npos;
    std::vector<Element> elements;
    ASSERT_EQ(read_xml(document, &elements), "") << document;
    ASSERT_FALSE(elements.empty());
    EXPECT_EQ(elements[0].name, "svg");
    std::map<std::string, int> series, bars;
    std::string texts;
    for (size_t at = 0; at < elements.size(); at++) {
        const Element &element = elements[at];
        if (element.name == "text" || element.name == "title")
            texts += text_within(elements, at) + "\n";
        const auto kind = element.attributes.find("class");
        if (kind != element.attributes.end() && kind->second == "series")
            series[element.attributes.at("data-allocator") + " " +
                   element.attributes.at("data-probe")]++;
        if (kind != element.attributes.end() && kind->second == "bar")
            bars[element.attributes.at("data-allocator")]++;
    }
    const std::map<std::string, int> expected = {{"glibc clean", 2},
                                                 {"glibc dirty", 2},
                                                 {preloaded + " clean", 2},
                                                 {preloaded + " dirty", 2}};
    EXPECT_EQ(series, expected);
    // A bar for each row of the freeing, the huge pages, the arenas and the
    // lazy freeing; the blocks are the sweep's, the baseline not asked for.
    const int rows = 12 + (huge_pages ? 4 : 0) + 3 + 5;
    EXPECT_EQ(bars, (std::map<std::string, int>{{"glibc", rows}, {preloaded, rows}}));
    utsname system{};
    ASSERT_EQ(uname(&system), 0);
    std::vector<std::string> wanted = {"block size: one column for each size measured",
                                       "Rss, % of what was obtained",
                                       "Size, % of what was obtained",
                                       "1 KiB blocks, freed all",
                                       "1 KiB blocks, freed 1 in 2, then trimmed\n",
                                       "16 KiB blocks, freed 1 in 2, then calloc again\n",
                                       "16 B",
                                       "4 MiB",
                                       "131048 B",
                                       "131049 B",
                                       "glibc's mapping threshold",
                                       system.release,
                                       std::string("glibc ") + gnu_get_libc_version(),
                                       "transparent huge pages: ",
                                       "memkit -a glibc," + preloaded,
                                       "Size, KiB",
                                       "(Reserved ",
                                       "4 threads, arena_max=1",
                                       "n/a: glibc.malloc.arena_max is glibc's\n",
                                       "n/a: malloc_trim is glibc's\n",
                                       "Under the other allocators: arenas are glibc's",
                                       "(LazyFree ",
                                       "step 4 KiB, free 2nd half"};
    if (huge_pages)
        wanted.insert(wanted.end(), {"AnonHugePages, % of what was obtained", "wrote 1 byte"});
    for (const std::string &text : wanted)
        EXPECT_NE(texts.find(text), std::string::npos) << text << " in\n" << texts;
}

// A library that the dynamic loader cannot load, here for want of one that
// it needs, ends the probe before its pause and the report with status 1,
// with the loader's own words; no row is printed under its name.
// Beside others too: the baselines that were still to run once one failed
// never start, and must not be waited for.
TEST(Allocators, ALibraryThatCannotBeLoadedEndsTheReport) {
    const Library first(UNLOADABLE);
    const Library second(UNLOADABLE);
    for (const std::string &allocators :
         {first.path, "glibc," + first.path, "glibc," + first.path + "," + second.path,
          first.path + ",glibc," + second.path}) {
        SCOPED_TRACE(allocators);
        const Outcome outcome = run({memkit, "-a", allocators, "-s", "64", "-f", "csv"}, {}, 20);
        EXPECT_TRUE(exited(outcome.status, 1)) << describe(outcome.status) << outcome.err;
        EXPECT_NE(outcome.err.find("/null ended before its pause, with status 127\n"),
                  std::string::npos)
            << outcome.err;
        EXPECT_NE(outcome.err.find("libgone.so"), std::string::npos) << outcome.err;
        // The heading, and glibc's rows of what ran before the failure.
        const std::vector<std::string> lines = lines_of(outcome.out);
        ASSERT_GE(lines.size(), 1u) << outcome.out;
        for (size_t at = 1; at < lines.size(); at++)
            EXPECT_NE(lines[at].find(",glibc,"), std::string::npos) << lines[at];
    }
}

// A library that leaves a child in the probe's group, or whose destructor
// never returns: the child is ended with the probe, and the probe that does
// not end is killed and named once its time is up.
TEST(Allocators, WhatAPreloadedLibraryLeavesIsEnded) {
    const Library lingering(LINGERING);
    adopt_descendants();
    for (const std::string mode : {"child", "end"}) {
        SCOPED_TRACE(mode);
        Inherit inherit;
        inherit.environment = {"LINGERING=" + mode};
        const Outcome outcome =
            run({memkit, "-w", "1", "-a", lingering.path, "-s", "64", "-f", "csv", "-e", "blocks"},
                inherit);
        if (mode == "child") {
            EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status) << outcome.err;
        } else {
            EXPECT_TRUE(exited(outcome.status, 1)) << describe(outcome.status);
            EXPECT_TRUE(
                outcome.err.ends_with("/null did not end within 1 s after its last pause 'idle'\n"
                                      "memkit: the report is cut short\n"))
                << outcome.err;
            EXPECT_GE(outcome.seconds, 1);
            EXPECT_LT(outcome.seconds, 3);
        }
        const bool alone = descendants_end_within(10);
        EXPECT_TRUE(alone) << "what the library left outlived the report";
        if (!alone)
            end_descendants();
    }
}

// Interrupted at any moment, under another allocator as under glibc's,
// memkit ends its probe and then itself by the same signal.
TEST(Allocators, InterruptedAtAnyMomentLeavesNothingBehind) {
    const Library built(PRELOADED);
    const std::string &preloaded = built.path;
    adopt_descendants();
    const int signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
    std::vector<Interruption> interruptions;
    interruptions.reserve(40);
    for (int moment = 0; moment < 40; moment++)
        interruptions.push_back({{memkit, "-a", preloaded + ",glibc", "-s", "1024"},
                                 signals[moment % 4],
                                 moment * 2.0});
    EXPECT_GT(interrupt_each(interruptions, [](const Interruption &, const Outcome &) {}), 0);
}

// --- Debian's allocators, where they are installed -----------------------------

// The rows of the blocks under glibc and the allocator, or none, and the
// test skipped naming the package, when it is not installed.
std::vector<Fields> blocks_beside_glibc(const std::string &allocator) {
    const Outcome outcome =
        run({memkit, "-a", "glibc," + allocator, "-s", "16384", "-e", "blocks", "-f", "csv"});
    if (exited(outcome.status, 1) && outcome.err.find("is not installed") != std::string::npos)
        return {};
    EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status) << outcome.err;
    return csv_rows(outcome.out);
}

// Private_Dirty of clean at a block size, as a share of what was obtained.
double clean_written(const std::vector<Fields> &rows, const std::string &allocator,
                     const std::string &block) {
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const Fields &row) {
        return row.at("allocator") == allocator && row.at("probe") == "clean" &&
               row.at("block") == block;
    });
    if (row != rows.end())
        return static_cast<double>(number(*row, "Private_Dirty")) * 1024 /
               static_cast<double>(number(*row, "blocks_obtained") * number(*row, "block"));
    ADD_FAILURE() << "no row of clean " << block << " under " << allocator;
    return -1;
}

// What each of Debian's allocators makes of clean's blocks of one size,
// against glibc's: Private_Dirty as a share of what was obtained.
struct Package {
    std::string allocator, package, block;
    double glibc_at_least, glibc_at_most; // glibc's share
    double at_least, at_most;             // the allocator's
};

void PrintTo(const Package &p, std::ostream *os) {
    *os << p.allocator << " " << p.block;
}

class Debian : public testing::TestWithParam<Package> {};

TEST_P(Debian, CleanWritesWhatItsCallocClears) {
    const Package &p = GetParam();
    const std::vector<Fields> rows = blocks_beside_glibc(p.allocator);
    if (rows.empty())
        GTEST_SKIP() << p.allocator << " is not installed: apt-get install " << p.package;
    const double glibc = clean_written(rows, "glibc", p.block);
    EXPECT_GE(glibc, p.glibc_at_least);
    EXPECT_LE(glibc, p.glibc_at_most);
    const double other = clean_written(rows, p.allocator, p.block);
    EXPECT_GE(other, p.at_least);
    EXPECT_LE(other, p.at_most);
}

// jemalloc gives blocks from 16 KiB up pages of their own, fresh and zero,
// which its calloc leaves alone, where glibc clears them but for the heap's
// growth; tcmalloc and mimalloc clear every block, mapped or not, where
// glibc leaves its mapped blocks alone.
INSTANTIATE_TEST_SUITE_P(
    Allocators, Debian,
    testing::Values(Package{"jemalloc", "libjemalloc2", "16384", 0.8, 1, 0, 0.1},
                    Package{"jemalloc", "libjemalloc2", "1024", 0.9, 1.1, 0.9, 1.1},
                    Package{"tcmalloc", "libtcmalloc-minimal4", "1048576", 0, 0.1, 0.95, 1.05},
                    Package{"tcmalloc", "libtcmalloc-minimal4", "131072", 0, 0.1, 0.95, 1.05},
                    Package{"mimalloc", "libmimalloc2.0", "1048576", 0, 0.1, 0.95, 1.05},
                    Package{"mimalloc", "libmimalloc2.0", "131072", 0, 0.1, 0.95, 1.05}));

} // namespace
