// memkit's table of experiments, read in-process: what the report, the
// legend and the picture take from it holds together.
#include "experiments.h"
#include "paused.h"

#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <span>
#include <string>

namespace {

std::span<const Experiment> table() {
    const Experiments experiments = all_experiments();
    return {experiments.first, static_cast<size_t>(experiments.count)};
}

// Compared as the table's default: the bar's figure in kB and as a share.
bool compares_its_bar(const Experiment &experiment) {
    return compared(experiment, 0).figure == experiment.bar && !compared(experiment, 0).share &&
           compared(experiment, 1).figure == experiment.bar && compared(experiment, 1).share;
}

} // namespace

// Every later row is less the first one measured: null's, alone.
TEST(Experiments, TheBaselineIsFirstAndIsOneRowOfNull) {
    ASSERT_FALSE(table().empty());
    const Experiment &baseline = table().front();
    EXPECT_TRUE(baseline.baseline);
    EXPECT_EQ(rows_of(baseline), 1);
    ASSERT_EQ(baseline.run_count, 1);
    EXPECT_STREQ(baseline.runs[0].probe, "null");
    EXPECT_EQ(baseline.runs[0].cost, nothing);
    EXPECT_TRUE(is_chosen(baseline, "blocks"));
    for (const Experiment &experiment : table().subspan(1)) {
        EXPECT_FALSE(experiment.baseline) << experiment.name;
        EXPECT_FALSE(is_chosen(experiment, "baseline")) << experiment.name;
    }
}

// The build's list of probes is the table's: none run that is not built, and
// none built that no experiment runs.
TEST(Experiments, RunTheProbesThatTheBuildLists) {
    std::set<std::string> ran;
    for (const Experiment &experiment : table())
        for (int at = 0; at < experiment.run_count; at++)
            ran.insert(experiment.runs[at].probe);
    const std::vector<std::string> built = probe_names();
    EXPECT_EQ(ran, std::set<std::string>(built.begin(), built.end()));
}

// The picture draws each experiment's charts, at least one, each under a
// title of one line with a caption under it; a chart of bars shows a figure
// that the table has, of which its lighter part is a part.  Curves take three
// probes at most, the rows that another experiment's charts show too are
// that experiment's, and a threshold marked says what holds from it on.
TEST(Experiments, EveryChartOfTheirsHasATitleAndACaption) {
    std::set<std::string> names;
    for (const Experiment &experiment : table())
        names.insert(experiment.name);
    for (const Experiment &experiment : table()) {
        SCOPED_TRACE(experiment.name);
        ASSERT_NE(experiment.charts[0].title, nullptr);
        for (const Chart &chart : experiment.charts) {
            if (chart.title == nullptr)
                continue;
            EXPECT_EQ(strchr(chart.title, '\n'), nullptr) << chart.title;
            EXPECT_LE(strlen(chart.title), 90u) << chart.title;
            ASSERT_NE(chart.caption, nullptr) << chart.title;
            EXPECT_EQ(strstr(chart.caption, "kB"), nullptr) << chart.caption;
            EXPECT_TRUE(experiment.baseline || chart.figure.figure < figure_count);
            EXPECT_TRUE(chart.part == figure_count || !experiment.curves);
        }
        EXPECT_TRUE(experiment.drawn_in == nullptr || names.count(experiment.drawn_in) == 1);
        EXPECT_EQ(experiment.threshold != 0, experiment.threshold_label != nullptr);
        std::set<std::string> probes;
        for (int at = 0; experiment.curves && at < experiment.run_count; at++)
            probes.insert(experiment.runs[at].probe);
        EXPECT_LE(probes.size(), 3u);
    }
}

// The legend says what each section side by side shows that is not its
// bar's figure in kB and as a share.
TEST(Experiments, TheLegendNamesThoseThatCompareOtherFigures) {
    const char *legend = all_experiments().compared_legend;
    for (const Experiment &experiment : table())
        EXPECT_EQ(strstr(legend, experiment.name) != nullptr, !compares_its_bar(experiment))
            << experiment.name;
}

// A heading is a format given the size alone; the table adds the bar.
TEST(Experiments, HeadingsTakeTheSizeAlone) {
    for (const Experiment &experiment : table()) {
        const char *conversion = strchr(experiment.heading, '%');
        if (conversion != nullptr) {
            EXPECT_EQ(strncmp(conversion, "%llu", 4), 0) << experiment.heading;
            EXPECT_EQ(strchr(conversion + 1, '%'), nullptr) << experiment.heading;
        }
        EXPECT_EQ(strstr(experiment.heading, "bar:"), nullptr) << experiment.heading;
        EXPECT_NE(experiment.heading[strlen(experiment.heading) - 1], '\n') << experiment.heading;
    }
}
