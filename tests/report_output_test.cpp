// What the report prints of the rows given to it, in-process: the share that
// a bar shows, and where it shows none, in the table, side by side and in
// the picture, each from rows laid out as the experiment table has them.
#include "cases.h"
#include "compare.h"
#include "figures.h"
#include "output.h"
#include "picture.h"
#include "xml.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using cases::PrintTo;

std::uint64_t page_kb() {
    return static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) / 1024;
}

// KiB in count pages.
std::uint64_t pages(int count) {
    return static_cast<std::uint64_t>(count) * page_kb();
}

const Experiment &experiment_named(const char *name) {
    const Experiments experiments = all_experiments();
    for (int at = 0; at < experiments.count; at++)
        if (strcmp(experiments.first[at].name, name) == 0)
            return experiments.first[at];
    ADD_FAILURE() << "no experiment " << name;
    return experiments.first[0];
}

// The rows of the experiment under the allocator, as memkit labels them,
// every figure kb and obtained_kb obtained.
std::vector<Row> rows_of_run(const Experiment &experiment, const char *allocator,
                             std::uint64_t obtained_kb, long kb) {
    std::vector<Row> rows;
    for (int at = 0; at < experiment.run_count; at++) {
        const Run &run = experiment.runs[at];
        for (int pause = 0; pause < run.pause_count; pause++) {
            const Pause &paused = run.pauses[pause];
            const int processes = processes_at(paused);
            for (int process = 0; process < processes; process++) {
                Row row{experiment.name,
                        run.probe,
                        run.block,
                        paused.name,
                        paused.processes[process],
                        {},
                        {},
                        0,
                        0};
                row.step = run.step;
                row.threads = run.threads;
                row.tunables = run.tunables;
                row.allocator = allocator;
                label_row(experiment, run, processes, &row);
                std::fill(std::begin(row.figures), std::end(row.figures), kb);
                row.obtained_kb = obtained_kb;
                row.obtained = obtained_kb;
                rows.push_back(row);
            }
        }
    }
    EXPECT_EQ(rows.size(), static_cast<size_t>(rows_of(experiment)));
    return rows;
}

std::string text_of(Output *output) {
    std::string text(output->text != nullptr ? output->text : "", output->length);
    free(output->text);
    output->text = nullptr;
    return text;
}

// The line of the table that shows the first row of blocks.
std::string table_row(const std::vector<Row> &rows) {
    Output output;
    print_row(&output, experiment_named("blocks"), rows[0]);
    return text_of(&output);
}

Allocator allocator_named(const char *name) {
    Allocator allocator{};
    snprintf(allocator.name, sizeof allocator.name, "%s", name);
    return allocator;
}

// The line that shows the first row of blocks side by side, under glibc and
// another allocator.
std::string side_by_side_row(const std::vector<Row> &rows) {
    const Allocator allocators[] = {allocator_named("glibc"), allocator_named("other")};
    std::vector<Row> both = rows;
    both.insert(both.end(), rows.begin(), rows.end());
    Output output;
    print_side_by_side(&output, 64, experiment_named("blocks"), allocators, 2, both.data());
    const std::string text = text_of(&output);
    // The heading, two lines of allocators and figures, then the rows.
    size_t at = 0;
    for (int line = 0; line < 4 && at != std::string::npos; line++)
        at = text.find('\n', at + 1);
    return at == std::string::npos ? "" : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

// What each bar of the picture of the experiment chosen says of itself,
// under one allocator.
std::vector<std::string> picture_marks(const std::vector<Row> &rows,
                                       const char *chosen = "blocks") {
    const Allocator glibc = allocator_named("glibc");
    char *document = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&document, &size);
    char command[] = "memkit";
    char *argv[] = {command, nullptr};
    const bool written = print_picture(out, 1, argv, 64, chosen, &glibc, 1, rows.data(),
                                       static_cast<int>(rows.size()));
    fclose(out);
    const std::string text(document, size);
    free(document);
    EXPECT_TRUE(written);
    std::vector<Element> elements;
    EXPECT_EQ(read_xml(text, &elements), "");
    std::vector<std::string> marks;
    for (size_t at = 0; at < elements.size(); at++) {
        const auto kind = elements[at].attributes.find("class");
        if (kind == elements[at].attributes.end() || kind->second != "bar")
            continue;
        std::string mark;
        for (size_t inner = at + 1; inner < elements.size(); inner++)
            if (elements[inner].parent == static_cast<int>(at) && elements[inner].name == "text")
                mark += text_within(elements, inner);
        marks.push_back(mark);
    }
    return marks;
}

// A figure as a share of the memory obtained, where the memory is enough
// for one: the least pages or more, and the figure not below null's.
struct ShareCase {
    const char *what;
    int pages;        // obtained
    int figure_pages; // the figure; below 0 for a figure below null's
    bool has_share;
    double share;
};

const ShareCase share_cases[] = {
    {"a page fewer than the least: none", bar_least_pages - 1, bar_least_pages - 1, false, 0},
    {"the least pages: a share", bar_least_pages, bar_least_pages, true, 1},
    {"half of more pages", 4 * bar_least_pages, 2 * bar_least_pages, true, 0.5},
    {"none of them: 0", 4 * bar_least_pages, 0, true, 0},
    {"more than were obtained", bar_least_pages, 3 * bar_least_pages, true, 3},
    {"below null's figure: none", 4 * bar_least_pages, -1, false, 0}};

class Shares : public testing::TestWithParam<ShareCase> {};

TEST_P(Shares, AreOfTheMemoryObtained) {
    const ShareCase &c = GetParam();
    const std::vector<Row> rows = rows_of_run(experiment_named("blocks"), "glibc", pages(c.pages),
                                              c.figure_pages * static_cast<long>(page_kb()));
    double share = -1;
    EXPECT_EQ(share_of(rows[0], private_dirty, &share), c.has_share);
    if (c.has_share) {
        EXPECT_DOUBLE_EQ(share, c.share);
    }
}

INSTANTIATE_TEST_SUITE_P(Report, Shares, testing::ValuesIn(share_cases));

// What the table's bar, a share side by side and the picture's bar show of
// rows that obtained the least pages for a share, and a page fewer.
enum Shown { table_bar, side_by_side, picture_bar };
struct BoundCase {
    const char *what;
    Shown shown;
    int pages;
    const char *want; // how its text ends; for the picture, every bar's mark
};

const BoundCase bound_cases[] = {
    {"the table's bar at the least pages", table_bar, bar_least_pages,
     "  #################### 100 %\n"},
    {"no bar in the table a page fewer", table_bar, bar_least_pages - 1, " 0\n"},
    {"a share side by side at the least pages", side_by_side, bar_least_pages, "  100 %"},
    {"no share side by side a page fewer", side_by_side, bar_least_pages - 1, "        "},
    {"the picture's share at the least pages", picture_bar, bar_least_pages, "100 %"},
    {"too little for the picture a page fewer", picture_bar, bar_least_pages - 1,
     "n/a: too little obtained for a share"}};

class Bound : public testing::TestWithParam<BoundCase> {};

TEST_P(Bound, IsTheLeastPagesForAShare) {
    const BoundCase &c = GetParam();
    const long kb = static_cast<long>(pages(c.pages));
    const std::vector<Row> rows =
        rows_of_run(experiment_named("blocks"), "glibc", pages(c.pages), kb);
    const std::string want = c.want;
    const auto ends_so = [&](const std::string &text) {
        return text.size() >= want.size() &&
               text.compare(text.size() - want.size(), want.size(), want) == 0;
    };
    if (c.shown == table_bar) {
        const std::string line = table_row(rows);
        EXPECT_TRUE(ends_so(line)) << line;
        // The figure in kB comes before the bar or the end, as shown.
        EXPECT_NE(line.find(" " + std::to_string(kb) + " "), std::string::npos) << line;
    } else if (c.shown == side_by_side) {
        const std::string line = side_by_side_row(rows);
        EXPECT_TRUE(ends_so(line)) << "[" << line << "]";
        EXPECT_NE(line.find(" " + std::to_string(kb) + " "), std::string::npos) << line;
    } else {
        const std::vector<std::string> marks = picture_marks(rows);
        EXPECT_EQ(marks.size(), rows.size());
        for (const std::string &mark : marks)
            EXPECT_EQ(mark, want);
    }
}

INSTANTIATE_TEST_SUITE_P(Report, Bound, testing::ValuesIn(bound_cases));

// The baseline's chart shows null's figures as measured, in KiB, whatever
// the share of anything.
TEST(Report, TheBaselineIsDrawnInKiB) {
    const std::vector<Row> rows = rows_of_run(experiment_named("baseline"), "glibc", 0, 204);
    const std::vector<std::string> marks = picture_marks(rows, "baseline");
    EXPECT_EQ(marks, std::vector<std::string>(3, "204 KiB"));
}

// The charts whose lesson is faults say each row's after its figure, as the
// table counts them, of the kind the chart names; the others say none.
TEST(Report, ThePictureSaysTheFaultsThatTheTableDoes) {
    const std::set<std::string> of_faults = {"touching",   "copy_on_write", "file_mappings",
                                             "huge_pages", "lazy_free",     "page_cache"};
    const Experiments experiments = all_experiments();
    for (int at = 0; at < experiments.count; at++) {
        const Experiment &experiment = experiments.first[at];
        if (experiment.baseline || experiment.curves)
            continue;
        SCOPED_TRACE(experiment.name);
        std::vector<Row> rows = rows_of_run(experiment, "glibc", 65536, 32768);
        for (size_t row = 0; row < rows.size(); row++) {
            rows[row].figures[minor_faults] = 1000 + 7 * static_cast<long>(row);
            rows[row].figures[major_faults] = 3 + static_cast<long>(row);
        }
        const std::vector<std::string> marks = picture_marks(rows, experiment.name);
        size_t mark = 0;
        bool says_faults = false;
        for (const Chart &chart : experiment.charts) {
            if (chart.title == nullptr)
                continue;
            says_faults = says_faults || chart.faults != figure_count;
            for (const Row &row : rows) {
                ASSERT_LT(mark, marks.size());
                const std::string &said = marks[mark++];
                if (chart.faults == figure_count) {
                    EXPECT_EQ(said.find("faults"), std::string::npos) << said;
                    continue;
                }
                const std::string faults =
                    std::string(chart.faults == major_faults ? "major " : "") +
                    "faults: " + std::to_string(row.figures[chart.faults]);
                EXPECT_TRUE(said.ends_with(", " + faults)) << said << ", not " << faults;
            }
        }
        EXPECT_EQ(mark, marks.size());
        EXPECT_EQ(says_faults, of_faults.count(experiment.name) == 1);
    }
}

} // namespace
