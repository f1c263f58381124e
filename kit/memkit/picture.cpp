#include "picture.h"

#include "experiments.h"
#include "figures.h"
#include "printable.h"
#include "svg.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Sizes include the terminating null. Labels and reasons share the first, captions and notes the
// second; longer text is cut by snprintf.
constexpr int label_size = 64;
constexpr int text_size = 512;

// A note's first clause, which says why a row has no figure to compare: up
// to its colon, in reason.
const char *reason_of(const char *note, char *reason, size_t size) {
    // A semicolon ends the clause as well as a colon, and a note with neither is taken whole, as
    // far as it fits in size.
    snprintf(reason, size, "%.*s", static_cast<int>(strcspn(note, ":;")), note);
    return reason;
}

// A row's figure as the chart shows it: a share in %, or in KiB.
Value value_of(const Row &row, Compared figure, Figure part, char *reason, size_t size) {
    // Tested before the figures are read, so a row marked this way never shows a number, whatever
    // its figures hold.
    if (row.no_bar)
        return {not_applicable, 0, 0,
                row.note != nullptr ? reason_of(row.note, reason, size) : nullptr};
    const long kb = row.figures[figure.figure];
    // A negative figure keeps its KiB here, even in a chart whose other values are in %.
    if (kb < 0)
        return {below_null, static_cast<double>(kb), 0, nullptr};
    // figure_count stands for no part. A negative part counts as 0, so the part drawn never falls
    // below the axis.
    const long part_kb = part != figure_count ? std::max(row.figures[part], 0L) : 0;
    if (!figure.share)
        return {measured, static_cast<double>(kb), static_cast<double>(part_kb), nullptr};
    double share = 0;
    if (!share_of(row, figure.figure, &share))
        return {too_little, 0, 0, nullptr};
    // The part takes the same proportion of the share as it has of the figure: with a share of
    // 0.5, kb 200 and part_kb 50, it is 0.5 * 50 / 200 = 0.125, a bar of 50 % with 12.5 % of it
    // marked. A figure of 0 would divide by zero, so its part is 0.
    const double of_share =
        kb > 0 ? share * static_cast<double>(part_kb) / static_cast<double>(kb) : 0;
    return {measured, share * 100, of_share * 100, nullptr};
}

// A row's faults of a kind, as the table shows them: "faults: 16384",
// "major faults: 1".
const char *faults_of(const Row &row, Figure kind, char *text, size_t size) {
    snprintf(text, size, "%sfaults: %ld", kind == major_faults ? "major " : "", row.figures[kind]);
    return text;
}

// The charts of an experiment: the table's, as many as it names.
int charts_of(const Experiment &experiment) {
    int count = 0;
    // The bound comes first so that charts is not read past its second entry; the first null title
    // ends the list.
    while (count < 2 && experiment.charts[count].title != nullptr)
        count++;
    return count;
}

// The groups of a chart of bars: a row each, or the baseline's figures, those
// compared and its bar's.
constexpr int baseline_groups = 3;
int groups_of(const Experiment &experiment) {
    return experiment.baseline ? baseline_groups : rows_of(experiment);
}
// Groups 0 and 1 are the two figures compared, group 2 the bar's; baseline_groups has to agree
// with this.
Figure baseline_figure(const Experiment &experiment, int group) {
    return group < 2 ? compared(experiment, group).figure : experiment.bar;
}

// The rows hold the experiment's, for every allocator, from first: it ran.
bool ran(const Experiment &experiment, const Row *first, const Row *end, int allocator_count) {
    // The length is tested before the first row is read. The test against end is still needed:
    // with no rows to expect, the length test passes on an empty range.
    return end - first >= static_cast<ptrdiff_t>(rows_of(experiment)) * allocator_count &&
           first != end && strcmp(first->experiment, experiment.name) == 0;
}

// The rows of one run of a probe.
int rows_of_run(const Run &run) {
    // Each pause gives a row for each of its processes: pauses of 1 and 2 processes make 3 rows.
    int rows = 0;
    for (int pause = 0; pause < run.pause_count; pause++)
        rows += processes_at(run.pauses[pause]);
    return rows;
}

// What a row is, as its bar is labelled: "1 KiB blocks, clean", "step 4 KiB,
// forked child", "4 threads, arena_max=1", "private read".
void group_label(const Experiment &experiment, const Row &row, char *label, size_t size) {
    char unit[24];
    if (experiment.labels == by_threads) {
        // Only what follows the last dot is shown, so a setting that ends in ".arena_max=1" adds
        // ", arena_max=1" to the label.
        const char *tunable = row.tunables != nullptr ? strrchr(row.tunables, '.') : nullptr;
        snprintf(label, size, "%llu thread%s%s%s", static_cast<unsigned long long>(row.threads),
                 row.threads == 1 ? "" : "s", tunable != nullptr ? ", " : "",
                 tunable != nullptr ? tunable + 1 : "");
        return;
    }
    // The table's label: the probe, or the pause with the process where several pause.
    if (experiment.labels == by_step)
        snprintf(label, size, "step %s, %s", block_label(row.step, unit, sizeof unit), row.label);
    else if (row.block != 0)
        snprintf(label, size, "%s blocks, %s", block_label(row.block, unit, sizeof unit),
                 row.label);
    else
        snprintf(label, size, "%s", row.label);
}

// What the picture holds, all of it from calloc, freed as one, with room for
// each experiment that ran as the table has it drawn.
struct Drawn {
    // Has room for every chart, of either kind, and so have curves and bars: a chart's place in
    // plots is its place in the others too, and the entry of the kind it is not stays zero.
    Plot *plots;
    int plot_count;
    Curves *curves;
    Series *series;
    Point *points;
    Bars *bars;
    char (*labels)[label_size];
    // Each points at an entry of labels, so the two arrays must live equally long.
    const char **group_names;
    Value *values;
    char (*reasons)[label_size]; // a value's each
    // Two entries a chart: the caption at twice the chart's index, the note right after it.
    char (*texts)[text_size];    // a chart's caption and its note
};

// How many entries the arrays of Drawn need, summed over the experiments to be drawn.
struct Room {
    size_t charts, series, points, groups, values;
};

void add_room(const Experiment &experiment, int allocator_count, Room *room) {
    const auto allocators = static_cast<size_t>(allocator_count);
    const auto rows = static_cast<size_t>(rows_of(experiment));
    const auto charts = static_cast<size_t>(charts_of(experiment));
    room->charts += charts;
    // One series for each row is an upper bound, as draw_curves makes one for each probe and a
    // probe may have many rows. Points need no more than the rows, since a row joins only the
    // curve of its own probe.
    if (experiment.curves) {
        room->series += charts * allocators * rows;
        room->points += charts * allocators * rows;
        return;
    }
    const auto groups = static_cast<size_t>(groups_of(experiment));
    room->groups += charts * groups;
    // One value for each allocator in each group: 2 charts of 5 groups under 3 allocators need 30.
    room->values += charts * groups * allocators;
}

// The probes of an experiment, in the order they first run.
int probes_of(const Experiment &experiment, const char **probes, int room) {
    int count = 0;
    for (int run = 0; run < experiment.run_count; run++) {
        bool seen = false;
        for (int at = 0; at < count; at++)
            seen = seen || strcmp(probes[at], experiment.runs[run].probe) == 0;
        // Probes beyond room are dropped without a word, so the count returned never exceeds the
        // array.
        if (!seen && count < room)
            probes[count++] = experiment.runs[run].probe;
    }
    return count;
}

// A chart of curves: a panel for each allocator, a curve for each probe.
void draw_curves(const Experiment &experiment, const Chart &chart, std::uint64_t kib,
                 const Row *rows, int allocator_count, const Allocator *allocators, Drawn *drawn,
                 Series *series, Point *points, Curves *curves, char *caption) {
    const int per_allocator = rows_of(experiment);
    // The most probes a chart can show; a ninth would have no curve.
    const char *probes[8];
    const int probe_count = probes_of(experiment, probes, 8);
    int count = 0;
    for (int allocator = 0; allocator < allocator_count; allocator++)
        for (int which = 0; which < probe_count; which++) {
            int point_count = 0;
            for (int at = 0; at < per_allocator; at++) {
                // Rows lie allocator by allocator: with 10 rows each, row 3 of allocator 2 is at 2
                // * 10 + 3 = 23.
                const Row &row = rows[allocator * per_allocator + at];
                double share = 0;
                // A row without a share still gives a point, with NAN for its height, so the block
                // size keeps its place in the curve.
                if (strcmp(row.probe, probes[which]) == 0)
                    points[point_count++] = {
                        static_cast<double>(row.block),
                        !row.no_bar && share_of(row, chart.figure.figure, &share) ? share * 100
                                                                                  : NAN};
            }
            // Takes the address of the curve's first point, so it must come before points moves on
            // to the next curve. Styles start again once there are more allocators than styles.
            series[count++] = {allocators[allocator].name, allocator % style_count, probes[which],
                               points, point_count};
            points += point_count;
        }
    // The table's caption is itself the format: it may use one conversion, for an unsigned long
    // long, and a percent sign meant as text must be doubled.
    snprintf(caption, text_size, chart.caption, static_cast<unsigned long long>(kib));
    *curves = {chart.title,
               caption,
               figure_table[chart.figure.figure].name,
               series,
               count,
               probe_count,
               static_cast<double>(experiment.threshold),
               experiment.threshold_label};
    // Just one of a plot's two pointers is set, which tells its kind. Raising plot_count here also
    // moves the caller on to the next chart's entries.
    drawn->plots[drawn->plot_count++] = {curves, nullptr};
}

// A chart of bars: each of the experiment's rows a group, one bar per
// allocator; the baseline's groups are its own figures, in KiB.
void draw_bars(const Experiment &experiment, const Chart &chart, std::uint64_t kib, const Row *rows,
               int allocator_count, const char *const *names, const int *styles, Drawn *drawn,
               Bars *bars, char (*labels)[label_size], const char **group_names, Value *values,
               char (*reasons)[label_size], char (*texts)[text_size]) {
    const int per_allocator = rows_of(experiment);
    const bool baseline = experiment.baseline;
    const int groups = groups_of(experiment);
    for (int group = 0; group < groups; group++) {
        if (baseline)
            snprintf(labels[group], label_size, "%s",
                     figure_table[baseline_figure(experiment, group)].name);
        else
            group_label(experiment, rows[group], labels[group], label_size);
        group_names[group] = labels[group];
    }
    // Where two rows would have one label, each row after its run's first
    // says which run it is of, by what the run did first.
    bool shared = false;
    for (int group = 0; group < groups; group++)
        for (int other = group + 1; other < groups; other++)
            shared = shared || strcmp(labels[other], labels[group]) == 0;
    for (int group = 0, run = 0, first_of_run = 0; shared && !baseline && group < groups; group++) {
        while (run < experiment.run_count &&
               group >= first_of_run + rows_of_run(experiment.runs[run]))
            first_of_run += rows_of_run(experiment.runs[run++]);
        if (run == experiment.run_count || group == first_of_run)
            continue;
        const size_t before = strcspn(labels[group], ",");
        char label[label_size];
        snprintf(label, sizeof label, "%.*s, %s, then%s", static_cast<int>(before), labels[group],
                 experiment.runs[run].pauses[0].name, labels[group] + before + 1);
        snprintf(labels[group], label_size, "%s", label);
    }
    for (int group = 0; group < groups; group++) {
        for (int allocator = 0; allocator < allocator_count; allocator++) {
            const int at = group * allocator_count + allocator;
            const Row &shown = rows[allocator * per_allocator + (baseline ? 0 : group)];
            // The baseline's row is null's as measured, less nothing.
            if (baseline) {
                const long kb = shown.figures[baseline_figure(experiment, group)];
                values[at] = {measured, static_cast<double>(kb), 0, nullptr};
            } else {
                values[at] = value_of(shown, chart.figure, chart.part, reasons[at], label_size);
                if (chart.faults != figure_count && values[at].mark == measured)
                    values[at].also = faults_of(shown, chart.faults, reasons[at], label_size);
            }
        }
    }
    char *caption = texts[0];
    snprintf(caption, text_size, chart.caption, static_cast<unsigned long long>(kib));
    // Under the chart, why some rows have no figure, and what the rows mean
    // under the other allocators.
    const char *no_bar = nullptr, *other = nullptr;
    for (int at = 0; at < per_allocator * allocator_count && !baseline; at++) {
        if (rows[at].no_bar && no_bar == nullptr)
            no_bar = rows[at].note;
        else if (!rows[at].no_bar && other == nullptr && tells_more(rows[at].note))
            other = rows[at].note;
    }
    char *note = texts[1];
    snprintf(note, text_size, "%s%s%s%s%s%s", no_bar != nullptr ? "n/a: " : "",
             no_bar != nullptr ? no_bar : "", no_bar != nullptr ? "." : "",
             no_bar != nullptr && other != nullptr ? "\n" : "",
             other != nullptr ? "Under the other allocators: " : "", other != nullptr ? other : "");
    if (other != nullptr && strlen(note) + 2 < text_size)
        strcat(note, ".");
    const Figure part = baseline ? figure_count : chart.part;
    *bars = {chart.title,
             caption,
             baseline ? "null's own" : figure_table[chart.figure.figure].name,
             baseline ? kib_log : (chart.figure.share ? shares : kib_linear),
             part != figure_count ? figure_table[part].name : nullptr,
             group_names,
             groups,
             names,
             styles,
             allocator_count,
             values,
             *note != '\0' ? note : nullptr};
    drawn->plots[drawn->plot_count++] = {nullptr, bars};
}

// Whether the experiment's charts are drawn: it ran, and was asked for, not
// only run as the baseline is always; and no other chart that ran shows its
// rows.
bool drawn_here(const Experiment &experiment, const char *chosen, const bool *ran_too,
                const Experiments &experiments) {
    if (chosen != nullptr && !is_named(experiment, chosen))
        return false;
    // An experiment gives way to the one named in drawn_in only if that one ran and was chosen
    // too. With both chosen the other shows the rows; with this one chosen alone it draws its own
    // charts.
    for (int at = 0; experiment.drawn_in != nullptr && at < experiments.count; at++)
        if (ran_too[at] && strcmp(experiments.first[at].name, experiment.drawn_in) == 0 &&
            (chosen == nullptr || is_named(experiments.first[at], chosen)))
            return false;
    return true;
}

} // namespace

bool print_picture(FILE *out, int argc, char *const *argv, std::uint64_t kib, const char *chosen,
                   const Allocator *allocators, int allocator_count, const Row *rows,
                   int row_count) {
    const Experiments experiments = all_experiments();
    const Row *const end = rows + row_count;
    Room room{};
    constexpr int most_experiments = 32;
    bool ran_too[most_experiments] = {};
    const Row *starts[most_experiments] = {};
    const Row *first = rows;
    for (int at = 0; at < experiments.count && at < most_experiments; at++) {
        const Experiment &experiment = experiments.first[at];
        // The experiments left out have no rows.
        if (!ran(experiment, first, end, allocator_count))
            continue;
        ran_too[at] = true;
        starts[at] = first;
        first += static_cast<ptrdiff_t>(rows_of(experiment)) * allocator_count;
    }
    for (int at = 0; at < experiments.count && at < most_experiments; at++)
        if (ran_too[at] && drawn_here(experiments.first[at], chosen, ran_too, experiments))
            add_room(experiments.first[at], allocator_count, &room);
    Drawn drawn{};
    drawn.plots = static_cast<Plot *>(calloc(room.charts, sizeof(Plot)));
    drawn.curves = static_cast<Curves *>(calloc(room.charts, sizeof(Curves)));
    drawn.bars = static_cast<Bars *>(calloc(room.charts, sizeof(Bars)));
    drawn.texts = static_cast<char(*)[text_size]>(calloc(2 * room.charts, text_size));
    drawn.series = static_cast<Series *>(calloc(room.series, sizeof(Series)));
    drawn.points = static_cast<Point *>(calloc(room.points, sizeof(Point)));
    drawn.labels = static_cast<char(*)[label_size]>(calloc(room.groups, label_size));
    drawn.group_names = static_cast<const char **>(calloc(room.groups, sizeof(char *)));
    drawn.values = static_cast<Value *>(calloc(room.values, sizeof(Value)));
    drawn.reasons = static_cast<char(*)[label_size]>(calloc(room.values, label_size));
    const char *names[max_allocators];
    int styles[max_allocators];
    for (int at = 0; at < allocator_count; at++) {
        names[at] = allocators[at].name;
        styles[at] = at % style_count;
    }
    bool written = false;
    // calloc may give null for no room at all.
    const auto taken = [](const void *part, size_t room_for) {
        return part != nullptr || room_for == 0;
    };
    if (taken(drawn.plots, room.charts) && taken(drawn.curves, room.charts) &&
        taken(drawn.bars, room.charts) && taken(drawn.texts, room.charts) &&
        taken(drawn.series, room.series) && taken(drawn.points, room.points) &&
        taken(drawn.labels, room.groups) && taken(drawn.group_names, room.groups) &&
        taken(drawn.values, room.values) && taken(drawn.reasons, room.values)) {
        // What is drawn so far of each part.
        size_t series = 0, points = 0, groups = 0;
        for (int at = 0; at < experiments.count && at < most_experiments; at++) {
            const Experiment &experiment = experiments.first[at];
            if (!ran_too[at] || !drawn_here(experiment, chosen, ran_too, experiments))
                continue;
            const auto allocators_drawn = static_cast<size_t>(allocator_count);
            const auto rows_drawn = static_cast<size_t>(rows_of(experiment));
            for (int chart = 0; chart < charts_of(experiment); chart++) {
                const auto index = static_cast<size_t>(drawn.plot_count);
                if (experiment.curves) {
                    draw_curves(experiment, experiment.charts[chart], kib, starts[at],
                                allocator_count, allocators, &drawn, drawn.series + series,
                                drawn.points + points, drawn.curves + index,
                                drawn.texts[2 * index]);
                    series += allocators_drawn * rows_drawn;
                    points += allocators_drawn * rows_drawn;
                    continue;
                }
                const size_t values = groups * allocators_drawn;
                draw_bars(experiment, experiment.charts[chart], kib, starts[at], allocator_count,
                          names, styles, &drawn, drawn.bars + index, drawn.labels + groups,
                          drawn.group_names + groups, drawn.values + values, drawn.reasons + values,
                          drawn.texts + 2 * index);
                groups += static_cast<size_t>(groups_of(experiment));
            }
        }
        // What the picture cannot hold is replaced, and what does not fit is
        // left out at a character's end.
        char command[1024] = "memkit";
        for (int at = 1; at < argc; at++) {
            size_t used = strlen(command);
            if (used + 1 < sizeof command)
                command[used++] = ' ';
            copy_printable(command + used, sizeof command - used, argv[at]);
        }
        char title[128];
        snprintf(title, sizeof title, "memkit: what the probes add to their processes, %llu KiB",
                 static_cast<unsigned long long>(kib));
        Picture picture{title, command, {}, drawn.plots, drawn.plot_count};
        read_machine(&picture.machine);
        written = write_svg(out, picture);
    } else {
        errno = ENOMEM;
    }
    free(drawn.plots);
    free(drawn.curves);
    free(drawn.bars);
    free(drawn.texts);
    free(drawn.series);
    free(drawn.points);
    free(drawn.labels);
    free(drawn.group_names);
    free(drawn.values);
    free(drawn.reasons);
    return written;
}
