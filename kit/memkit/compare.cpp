#include "compare.h"

#include "figures.h"
#include "writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// An allocator's two columns and the space before them, at the least.
constexpr int least_group_width = 16;

// A compared figure's heading: its unit where both of the experiment's are
// one figure, else its name and unit.
void heading_of(const Experiment &experiment, int at, char *heading, size_t size) {
    const Compared figure = compared(experiment, at);
    const bool one_figure = compared(experiment, 0).figure == compared(experiment, 1).figure;
    if (one_figure)
        snprintf(heading, size, "%s", figure.share ? "%" : figure_table[figure.figure].unit);
    else
        snprintf(heading, size, "%s%s", figure_table[figure.figure].name, figure.share ? " %" : "");
}

// kB, or a share of the memory obtained as "102 %"; "-" where the row's
// figures mean something else than under glibc, nothing where there is no
// share a reader can use.
void print_value(Output *output, const Row &row, const Compared &figure, int width) {
    double share = 0;
    if (row.no_bar)
        add(output, "%*s", width, "-");
    else if (!figure.share)
        add(output, "%*ld", width, row.figures[figure.figure]);
    else if (share_of(row, figure.figure, &share))
        add(output, "%*.0f %%", width - 2, share * 100);
    else
        add(output, "%*s", width, "");
}

// The allocator's name as the heading shows it: a path by its file's name.
const char *short_name(const Allocator &allocator) {
    const char *slash = strrchr(allocator.name, '/');
    return slash == nullptr ? allocator.name : slash + 1;
}

} // namespace

void print_side_by_side(Output *output, std::uint64_t kib, const Experiment &experiment,
                        const Allocator *allocators, int allocator_count, const Row *rows) {
    // The heading as the table's, without the bar that this one has not.
    char heading[512];
    snprintf(heading, sizeof heading, experiment.heading, static_cast<unsigned long long>(kib));
    // Wide enough for every allocator's name.
    int group_width = least_group_width;
    for (int at = 0; at < allocator_count; at++)
        group_width =
            std::max(group_width, static_cast<int>(strlen(short_name(allocators[at]))) + 2);
    const bool by_unit = experiment.labels == by_step;
    const int label_width = experiment.labels == by_probe ? 8 : 18;
    char first[32], second[32];
    heading_of(experiment, 0, first, sizeof first);
    heading_of(experiment, 1, second, sizeof second);
    // Each heading a space at least from the one before it.
    const int second_width = std::max(group_width / 2, static_cast<int>(strlen(second)) + 1);
    const int first_width =
        std::max(group_width - group_width / 2, static_cast<int>(strlen(first)) + 1);
    group_width = first_width + second_width;
    add(output, "\n%s\n%8s  %-*s", heading, "", label_width, "");
    for (int at = 0; at < allocator_count; at++)
        add(output, "  %*.*s", group_width - 2, group_width - 2, short_name(allocators[at]));
    add(output, "\n%8s  %-*s", by_unit ? "step" : "block", label_width,
        experiment.labels == by_probe     ? "probe"
        : experiment.labels == by_threads ? "threads"
                                          : "pause");
    for (int at = 0; at < allocator_count; at++)
        add(output, "%*s%*s", first_width, first, second_width, second);
    add(output, "\n");
    const int per_allocator = rows_of(experiment);
    const char *note = nullptr, *other_note = nullptr;
    for (int row = 0; row < per_allocator; row++) {
        char unit[24];
        const Row &own = rows[row];
        add(output, "%8s  %-*s", block_label(by_unit ? own.step : own.block, unit, sizeof unit),
            label_width, own.label);
        for (int at = 0; at < allocator_count; at++) {
            const Row &shown = rows[at * per_allocator + row];
            print_value(output, shown, compared(experiment, 0), first_width);
            print_value(output, shown, compared(experiment, 1), second_width);
            if (shown.no_bar)
                note = shown.note;
            else if (tells_more(shown.note))
                other_note = shown.note;
        }
        add(output, "\n");
    }
    if (note != nullptr)
        add(output, "-: %s.\n", note);
    if (other_note != nullptr)
        add(output, "Under the other allocators: %s.\n", other_note);
}
