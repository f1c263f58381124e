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

constexpr int title_size = 512;
constexpr int y_label_size = 64;

// A probe's dash in the curves, in the order the probes first run.
constexpr Dash dashes[] = {dashed, solid, dotted};
constexpr int max_curve_probes = sizeof dashes / sizeof *dashes;

// The probes of an experiment drawn as curves, in the order they first run,
// as many as have a dash.
int curve_probes(const Experiment &experiment, const char **probes) {
    int count = 0;
    for (int run = 0; run < experiment.run_count; run++) {
        bool seen = false;
        for (int at = 0; at < count; at++)
            seen = seen || strcmp(probes[at], experiment.runs[run].probe) == 0;
        if (!seen && count < max_curve_probes)
            probes[count++] = experiment.runs[run].probe;
    }
    return count;
}

// The charts of an experiment drawn as bars: the bar's figure as a share,
// then each figure compared that is not it; the baseline's one, of its own
// figures.  at[] says which of the experiment's titles each has, -1 for its
// heading.
int bar_charts(const Experiment &experiment, Compared *shown, int *at) {
    shown[0] = {experiment.bar, true};
    at[0] = -1;
    int count = 1;
    for (int figure = 0; figure < 2 && !experiment.baseline; figure++)
        if (compared(experiment, figure).figure != experiment.bar) {
            shown[count] = compared(experiment, figure);
            at[count++] = figure;
        }
    return count;
}

// The groups of a chart of bars: a row each, or the baseline's figures, those
// compared and its bar's.
constexpr int baseline_groups = 3;
int groups_of(const Experiment &experiment) {
    return experiment.baseline ? baseline_groups : rows_of(experiment);
}
Figure baseline_figure(const Experiment &experiment, int group) {
    return group < 2 ? compared(experiment, group).figure : experiment.bar;
}

// The rows hold the experiment's, for every allocator, from first: it ran.
bool ran(const Experiment &experiment, const Row *first, const Row *end, int allocator_count) {
    return end - first >= static_cast<ptrdiff_t>(rows_of(experiment)) * allocator_count &&
           first != end && strcmp(first->experiment, experiment.name) == 0;
}

// What the picture holds, all of it from calloc, freed as one, with room for
// each experiment that ran as the table has it drawn.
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
    char (*titles)[title_size];
    char (*y_labels)[y_label_size];       // a chart of bars' each
    char (*curve_y_labels)[y_label_size]; // a chart of curves' each
};

struct Room {
    size_t curves, series, points, bars, groups, values;
};

void add_room(const Experiment &experiment, int allocator_count, Room *room) {
    const auto allocators = static_cast<size_t>(allocator_count);
    const auto rows = static_cast<size_t>(rows_of(experiment));
    if (experiment.curves) {
        const char *probes[max_curve_probes];
        room->curves += 2;
        room->series += 2 * allocators * static_cast<size_t>(curve_probes(experiment, probes));
        room->points += 2 * allocators * rows;
        return;
    }
    Compared shown[3];
    int at[3];
    const auto charts = static_cast<size_t>(bar_charts(experiment, shown, at));
    const auto groups = static_cast<size_t>(groups_of(experiment));
    room->bars += charts;
    room->groups += charts * groups;
    room->values += charts * groups * allocators;
}

void y_label_of(Compared figure, char *y_label, size_t size) {
    if (figure.share)
        snprintf(y_label, size, "%s, %% of what was obtained", figure_table[figure.figure].name);
    else
        snprintf(y_label, size, "%s, %s", figure_table[figure.figure].name,
                 figure_table[figure.figure].unit);
}

// The charts of an experiment over block sizes, one for each figure that it
// compares, with a curve for each allocator and probe.
void draw_curves(const Experiment &experiment, const Row *rows, int allocator_count,
                 const Allocator *allocators, Drawn *drawn, Series *series, Point *points) {
    const int per_allocator = rows_of(experiment);
    const char *probes[max_curve_probes];
    const int probe_count = curve_probes(experiment, probes);
    for (int chart = 0; chart < 2; chart++) {
        const Compared figure = compared(experiment, chart);
        int count = 0;
        Series *first = series;
        for (int allocator = 0; allocator < allocator_count; allocator++)
            for (int which = 0; which < probe_count; which++) {
                int point_count = 0;
                for (int at = 0; at < per_allocator; at++) {
                    const Row &row = rows[allocator * per_allocator + at];
                    if (strcmp(row.probe, probes[which]) == 0)
                        points[point_count++] = {static_cast<double>(row.block),
                                                 value_of(row, figure)};
                }
                *series++ = {allocators[allocator].name,
                             allocator % style_count,
                             probes[which],
                             dashes[which],
                             points,
                             point_count};
                points += point_count;
                count++;
            }
        char *y_label = drawn->curve_y_labels[drawn->curve_count];
        y_label_of(figure, y_label, y_label_size);
        const char *title = experiment.titles[chart];
        drawn->curves[drawn->curve_count++] = {title != nullptr ? title : experiment.name, y_label,
                                               first, count};
    }
}

// An experiment as bars: each of its rows a group, one bar per allocator.
// The baseline shows its own figures in kB; the others the figure shown, the
// bar's as a share of what was obtained under the experiment's heading, or
// another that the allocators are compared by under a title of its own.
void draw_bars(std::uint64_t kib, const Experiment &experiment, const Row *rows,
               int allocator_count, const char *const *names, Drawn *drawn,
               char (*labels)[label_size], const char **group_names, double *values,
               Compared figure, int title_at) {
    const int bar = drawn->bar_count;
    const int per_allocator = rows_of(experiment);
    const bool baseline = experiment.baseline;
    const int groups = groups_of(experiment);
    for (int group = 0; group < groups; group++) {
        char unit[24];
        const Row &row = rows[baseline ? 0 : group];
        if (baseline)
            snprintf(labels[group], sizeof labels[group], "%s",
                     figure_table[baseline_figure(experiment, group)].name);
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
                baseline ? static_cast<double>(shown.figures[baseline_figure(experiment, group)])
                         : value_of(shown, figure);
        }
    }
    char *title = drawn->titles[bar];
    const size_t title_room = sizeof drawn->titles[bar];
    const char *own_title = title_at < 0 ? nullptr : experiment.titles[title_at];
    if (own_title != nullptr)
        snprintf(title, title_room, "%s", own_title);
    else
        snprintf(title, title_room, experiment.heading, static_cast<unsigned long long>(kib));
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
        snprintf(title + used, title_room - used, "%s%s%s%s%s", no_bar != nullptr ? "No bar: " : "",
                 no_bar != nullptr ? no_bar : "", no_bar != nullptr ? ".\n" : "",
                 other != nullptr ? "Under the other allocators: " : "",
                 other != nullptr ? other : "");
        if (other != nullptr && used + strlen(title + used) + 2 < title_room)
            strcat(title + used, ".");
        note = title + used;
    }
    if (baseline)
        snprintf(drawn->y_labels[bar], sizeof drawn->y_labels[bar], "null's own, kB");
    else
        y_label_of(figure, drawn->y_labels[bar], sizeof drawn->y_labels[bar]);
    drawn->bars[drawn->bar_count++] = {title, drawn->y_labels[bar], group_names, groups,
                                       names, allocator_count,      values,      note};
}

} // namespace

bool print_picture(FILE *out, int argc, char *const *argv, std::uint64_t kib,
                   const Allocator *allocators, int allocator_count, const Row *rows,
                   int row_count) {
    const Experiments experiments = all_experiments();
    const Row *const end = rows + row_count;
    Room room{};
    const Row *first = rows;
    for (int at = 0; at < experiments.count; at++) {
        const Experiment &experiment = experiments.first[at];
        // The experiments left out have no rows.
        if (!ran(experiment, first, end, allocator_count))
            continue;
        add_room(experiment, allocator_count, &room);
        first += static_cast<ptrdiff_t>(rows_of(experiment)) * allocator_count;
    }
    Drawn drawn{};
    drawn.curves = static_cast<Curves *>(calloc(room.curves, sizeof(Curves)));
    drawn.curve_y_labels = static_cast<char(*)[y_label_size]>(calloc(room.curves, y_label_size));
    drawn.series = static_cast<Series *>(calloc(room.series, sizeof(Series)));
    drawn.points = static_cast<Point *>(calloc(room.points, sizeof(Point)));
    drawn.bars = static_cast<Bars *>(calloc(room.bars, sizeof(Bars)));
    drawn.titles = static_cast<char(*)[title_size]>(calloc(room.bars, title_size));
    drawn.y_labels = static_cast<char(*)[y_label_size]>(calloc(room.bars, y_label_size));
    drawn.labels = static_cast<char(*)[label_size]>(calloc(room.groups, label_size));
    drawn.group_names = static_cast<const char **>(calloc(room.groups, sizeof(char *)));
    drawn.values = static_cast<double *>(calloc(room.values, sizeof(double)));
    const char *names[max_allocators];
    for (int at = 0; at < allocator_count; at++)
        names[at] = allocators[at].name;
    bool written = false;
    // calloc may give null for no room at all.
    const auto taken = [](const void *part, size_t room_for) {
        return part != nullptr || room_for == 0;
    };
    if (taken(drawn.curves, room.curves) && taken(drawn.curve_y_labels, room.curves) &&
        taken(drawn.series, room.series) && taken(drawn.points, room.points) &&
        taken(drawn.bars, room.bars) && taken(drawn.titles, room.bars) &&
        taken(drawn.y_labels, room.bars) && taken(drawn.labels, room.groups) &&
        taken(drawn.group_names, room.groups) && taken(drawn.values, room.values)) {
        // What is drawn so far of each part.
        size_t series = 0, points = 0, groups = 0;
        first = rows;
        for (int at = 0; at < experiments.count; at++) {
            const Experiment &experiment = experiments.first[at];
            if (!ran(experiment, first, end, allocator_count))
                continue;
            const auto allocators_drawn = static_cast<size_t>(allocator_count);
            if (experiment.curves) {
                const char *probes[max_curve_probes];
                draw_curves(experiment, first, allocator_count, allocators, &drawn,
                            drawn.series + series, drawn.points + points);
                series +=
                    2 * allocators_drawn * static_cast<size_t>(curve_probes(experiment, probes));
                points += 2 * allocators_drawn * static_cast<size_t>(rows_of(experiment));
            } else {
                Compared shown[3];
                int title_at[3];
                const int charts = bar_charts(experiment, shown, title_at);
                for (int chart = 0; chart < charts; chart++) {
                    draw_bars(kib, experiment, first, allocator_count, names, &drawn,
                              drawn.labels + groups, drawn.group_names + groups,
                              drawn.values + groups * allocators_drawn, shown[chart],
                              title_at[chart]);
                    groups += static_cast<size_t>(groups_of(experiment));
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
    free(drawn.curve_y_labels);
    return written;
}
