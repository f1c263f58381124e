#include "picture.h"

#include "experiments.h"
#include "output.h"
#include "svg.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int label_size = 48;

// A figure as a share of the memory obtained, in %; NaN where it is none.
double percent_of(const Row &row, Figure figure) {
    double share = 0;
    return !row.no_bar && share_of(row, figure, &share) ? share * 100 : NAN;
}

// A figure as a share, or in kB; NaN where it is none.
double value_of(const Row &row, Compared figure) {
    if (figure.share)
        return percent_of(row, figure.figure);
    return row.no_bar ? NAN : static_cast<double>(row.figures[figure.figure]);
}

// What the picture holds, all of it from calloc, freed as one.
struct Drawn {
    Curves *curves;
    int curve_count;
    Series *series;
    Point *points;
    Bars *bars;
    int bar_count;
    char (*labels)[label_size];
    const char **group_names;
    double *values;
    char (*titles)[512];
    char (*y_labels)[64];
};

// The two charts of an experiment over block sizes: what is resident and
// what is mapped, each a share of what was obtained, one curve for each
// allocator and probe.
void draw_curves(const Experiment &experiment, const Row *rows, int allocator_count,
                 const Allocator *allocators, Drawn *drawn, Series *series, Point *points) {
    const int per_allocator = rows_of(experiment);
    static constexpr const char *probes[] = {"clean", "dirty"};
    static constexpr Figure shown[] = {rss, size};
    static constexpr const char *titles[] = {
        "What is resident: Rss over block sizes, clean (calloc, never written) and dirty",
        "What is mapped: Size over block sizes, the allocator's overhead included"};
    static constexpr const char *y_labels[] = {"Rss, % of what was obtained",
                                               "Size, % of what was obtained"};
    for (int chart = 0; chart < 2; chart++) {
        int count = 0;
        Series *first = series;
        for (int allocator = 0; allocator < allocator_count; allocator++)
            for (int which = 0; which < 2; which++) {
                int point_count = 0;
                for (int at = 0; at < per_allocator; at++) {
                    const Row &row = rows[allocator * per_allocator + at];
                    if (strcmp(row.probe, probes[which]) == 0)
                        points[point_count++] = {static_cast<double>(row.block),
                                                 percent_of(row, shown[chart])};
                }
                *series++ = {allocators[allocator].name,
                             allocator % style_count,
                             probes[which],
                             which == 0 ? dashed : solid,
                             points,
                             point_count};
                points += point_count;
                count++;
            }
        drawn->curves[drawn->curve_count++] = {titles[chart], y_labels[chart], first, count};
    }
}

// An experiment as bars: each of its rows a group, one bar per allocator.
// The baseline shows its own figures in kB; the others the figure shown, the
// bar's as a share of what was obtained under the experiment's heading, or
// another that the allocators are compared by under a title of its own.
void draw_bars(std::uint64_t kib, const Experiment &experiment, const Row *rows,
               int allocator_count, const char *const *names, Drawn *drawn,
               char (*labels)[label_size], const char **group_names, double *values,
               Compared figure) {
    const int bar = drawn->bar_count;
    const int per_allocator = rows_of(experiment);
    const bool baseline = strcmp(experiment.name, "baseline") == 0;
    static constexpr const char *baseline_groups[] = {"Size", "Rss", "Private_Dirty"};
    static constexpr Figure baseline_figures[] = {size, rss, private_dirty};
    const int groups = baseline ? 3 : per_allocator;
    for (int group = 0; group < groups; group++) {
        char unit[24];
        const Row &row = rows[baseline ? 0 : group];
        if (baseline)
            snprintf(labels[group], sizeof labels[group], "%s", baseline_groups[group]);
        else if (row.block == 0 && row.step == 0)
            snprintf(labels[group], sizeof labels[group], "%s", row.label);
        else
            snprintf(
                labels[group], sizeof labels[group], "%s %s",
                block_label(experiment.labels == by_step ? row.step : row.block, unit, sizeof unit),
                row.label);
        group_names[group] = labels[group];
        for (int allocator = 0; allocator < allocator_count; allocator++) {
            const Row &shown = rows[allocator * per_allocator + (baseline ? 0 : group)];
            values[group * allocator_count + allocator] =
                baseline ? static_cast<double>(shown.figures[baseline_figures[group]])
                         : value_of(shown, figure);
        }
    }
    char *title = drawn->titles[bar];
    const size_t title_size = sizeof drawn->titles[bar];
    const bool own_title = !baseline && figure.figure != experiment.bar;
    if (own_title) {
        // The heading's first words name the probe.
        const char *probe_end = strchr(experiment.heading, ':');
        const int probe_length =
            probe_end == nullptr ? 0 : static_cast<int>(probe_end - experiment.heading);
        snprintf(title, title_size, "%.*s: %s %s, for each row of the chart above", probe_length,
                 experiment.heading, figure_names[figure.figure],
                 figure.share ? "as a share of what was obtained" : "in kB");
    } else {
        snprintf(title, title_size, experiment.heading, static_cast<unsigned long long>(kib));
        // The heading names the table's bar; here the axis names the figure.
        char *bar_named = strstr(title, "; bar: ");
        if (bar_named != nullptr)
            *bar_named = '\0';
    }
    // The notes of the rows follow the title in its room: why some have no
    // bar, and what the rows mean under the other allocators.
    const char *no_bar = nullptr, *other = nullptr;
    for (int at = 0; at < per_allocator * allocator_count && !baseline; at++) {
        if (rows[at].no_bar && no_bar == nullptr)
            no_bar = rows[at].note;
        else if (!rows[at].no_bar && other == nullptr && tells_more(rows[at].note))
            other = rows[at].note;
    }
    const char *note = nullptr;
    if (no_bar != nullptr || other != nullptr) {
        const size_t used = strlen(title) + 1;
        snprintf(title + used, title_size - used, "%s%s%s%s%s", no_bar != nullptr ? "No bar: " : "",
                 no_bar != nullptr ? no_bar : "", no_bar != nullptr ? ".\n" : "",
                 other != nullptr ? "Under the other allocators: " : "",
                 other != nullptr ? other : "");
        if (other != nullptr && used + strlen(title + used) + 2 < title_size)
            strcat(title + used, ".");
        note = title + used;
    }
    if (baseline)
        snprintf(drawn->y_labels[bar], sizeof drawn->y_labels[bar], "null's own, kB");
    else if (figure.share)
        snprintf(drawn->y_labels[bar], sizeof drawn->y_labels[bar], "%s, %% of what was obtained",
                 figure_names[figure.figure]);
    else
        snprintf(drawn->y_labels[bar], sizeof drawn->y_labels[bar], "%s, kB",
                 figure_names[figure.figure]);
    drawn->bars[drawn->bar_count++] = {title, drawn->y_labels[bar], group_names, groups,
                                       names, allocator_count,      values,      note};
}

} // namespace

bool print_picture(FILE *out, int argc, char *const *argv, std::uint64_t kib,
                   const Allocator *allocators, int allocator_count, const Row *rows,
                   int row_count) {
    const Experiments experiments = all_experiments();
    const auto count = static_cast<size_t>(experiments.count);
    const auto rows_size = static_cast<size_t>(row_count);
    Drawn drawn{};
    drawn.series = static_cast<Series *>(calloc(4 * count * max_allocators, sizeof(Series)));
    drawn.points = static_cast<Point *>(calloc(2 * rows_size, sizeof(Point)));
    drawn.curves = static_cast<Curves *>(calloc(2 * count, sizeof(Curves)));
    // Up to three charts of bars for an experiment: its bar's figure and the
    // two that it is compared by.
    const size_t charts = 3 * count;
    drawn.bars = static_cast<Bars *>(calloc(charts, sizeof(Bars)));
    // A group for each row in each of its charts, and the baseline's three.
    drawn.labels = static_cast<char(*)[label_size]>(calloc(3 * rows_size + 3, label_size));
    drawn.group_names = static_cast<const char **>(calloc(3 * rows_size + 3, sizeof(char *)));
    drawn.values =
        static_cast<double *>(calloc(3 * rows_size + size_t{3} * max_allocators, sizeof(double)));
    drawn.titles = static_cast<char(*)[512]>(calloc(charts, 512));
    drawn.y_labels = static_cast<char(*)[64]>(calloc(charts, 64));
    const char *names[max_allocators];
    for (int at = 0; at < allocator_count; at++)
        names[at] = allocators[at].name;
    bool written = false;
    if (drawn.curves != nullptr && drawn.series != nullptr && drawn.points != nullptr &&
        drawn.bars != nullptr && drawn.labels != nullptr && drawn.group_names != nullptr &&
        drawn.values != nullptr && drawn.titles != nullptr && drawn.y_labels != nullptr) {
        char(*labels)[label_size] = drawn.labels;
        const char **group_names = drawn.group_names;
        double *values = drawn.values;
        const Row *first = rows;
        for (int at = 0; at < experiments.count; at++) {
            const Experiment &experiment = experiments.first[at];
            // The experiments left out have no rows.
            if (first == rows + row_count || strcmp(first->experiment, experiment.name) != 0)
                continue;
            if (experiment.curves) {
                draw_curves(experiment, first, allocator_count, allocators, &drawn,
                            drawn.series +
                                static_cast<ptrdiff_t>(drawn.curve_count) * 2 * allocator_count,
                            drawn.points + (first - rows) * 2);
            } else {
                // The bar's figure as a share, then the figures compared that are not it.
                Compared shown[3] = {
                    {experiment.bar, true}, compared(experiment, 0), compared(experiment, 1)};
                const bool baseline = strcmp(experiment.name, "baseline") == 0;
                for (int chart = 0; chart < (baseline ? 1 : 3); chart++) {
                    if (chart > 0 && shown[chart].figure == experiment.bar)
                        continue;
                    draw_bars(kib, experiment, first, allocator_count, names, &drawn, labels,
                              group_names, values, shown[chart]);
                    const int groups = drawn.bars[drawn.bar_count - 1].group_count;
                    labels += groups;
                    group_names += groups;
                    values += static_cast<ptrdiff_t>(groups) * allocator_count;
                }
            }
            first += static_cast<ptrdiff_t>(rows_of(experiment)) * allocator_count;
        }
        char command[1024] = "memkit";
        for (int at = 1; at < argc; at++) {
            const size_t used = strlen(command);
            snprintf(command + used, sizeof command - used, " %s", argv[at]);
        }
        char title[128];
        snprintf(title, sizeof title, "memkit: what the probes add to their processes, %llu KiB",
                 static_cast<unsigned long long>(kib));
        Picture picture{title,      command,        {}, drawn.curves, drawn.curve_count,
                        drawn.bars, drawn.bar_count};
        read_machine(&picture.machine);
        written = write_svg(out, picture);
    } else {
        errno = ENOMEM;
    }
    free(drawn.curves);
    free(drawn.group_names);
    free(drawn.series);
    free(drawn.points);
    free(drawn.bars);
    free(drawn.labels);
    free(drawn.values);
    free(drawn.titles);
    free(drawn.y_labels);
    return written;
}
