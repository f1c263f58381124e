#include "output.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char *form_names[] = {"table", "csv", "json"};

// What a column shows of a row.
enum Value {
    experiment_name,
    probe_name,
    block_bytes,   // none for a probe not given one
    step_bytes,    // the same
    thread_count,  // the same
    tunables_text, // none for a run that adds none
    pause_name,
    process_name,
    unit_label, // the table's: the block, or the step, as "4 KiB"
    row_label,  // the table's: the probe, the pause and process, or the threads
    figure_value,
    shared_sum, // Shared_Clean + Shared_Dirty
    blocks_obtained,
    blocks_missing
};

// A column of the output: CSV and JSON show those that have a name, under it
// and in this order, the table those that have a heading, width wide (left
// aligned if negative) after space spaces.
struct Column {
    const char *name;
    const char *heading;
    int space;
    int width;
    Value value;
    Figure figure = figure_count; // for a figure_value
    bool where_asked = false;     // in the table only where the experiment asks for it
};

constexpr Column columns[] = {
    {nullptr, "block", 0, 8, unit_label},
    {nullptr, "probe", 2, -8, row_label},
    {"experiment", nullptr, 0, 0, experiment_name},
    {"probe", nullptr, 0, 0, probe_name},
    {"block", nullptr, 0, 0, block_bytes},
    {"step", nullptr, 0, 0, step_bytes},
    {"pause", nullptr, 0, 0, pause_name},
    {"process", nullptr, 0, 0, process_name},
    {"Size", "Size", 1, 8, figure_value, size},
    {"Rss", "Rss", 1, 8, figure_value, rss},
    {"Pss", "Pss", 1, 8, figure_value, pss},
    {nullptr, "Shared", 1, 7, shared_sum},
    {"Shared_Clean", nullptr, 0, 0, figure_value, shared_clean},
    {"Shared_Dirty", nullptr, 0, 0, figure_value, shared_dirty},
    {"Private_Clean", nullptr, 0, 0, figure_value, private_clean},
    {"Private_Dirty", "Private_Dirty", 1, 13, figure_value, private_dirty},
    {"Anonymous", "Anonymous", 1, 9, figure_value, anonymous, true},
    {"AnonHugePages", "AnonHuge", 1, 8, figure_value, anon_huge_pages},
    {"VmSize", "VmSize", 1, 8, figure_value, vm_size},
    {"minor_faults", "faults", 1, 7, figure_value, minor_faults},
    {"blocks_obtained", "blocks", 1, 8, blocks_obtained},
    {"blocks_missing", "missing", 1, 7, blocks_missing},
    // Later than the rest, so that CSV's earlier columns keep their places.
    {"LazyFree", "LazyFree", 1, 8, figure_value, lazy_free, true},
    {"Reserved", "Reserved", 1, 8, figure_value, reserved, true},
    {"threads", nullptr, 0, 0, thread_count},
    {"tunables", nullptr, 0, 0, tunables_text}};

// A column's value in a row: text, a number, or none (null in JSON).
struct Cell {
    const char *text = nullptr;
    long long number = 0;
    bool is_number = false;
};

// "4 KiB", "1 MiB" or "1000 B"; "-" for none.
const char *block_label(std::uint64_t block, char *label, size_t label_size) {
    const auto whole = [](std::uint64_t value, std::uint64_t unit) {
        return value >= unit && value % unit == 0;
    };
    if (block == 0)
        snprintf(label, label_size, "-");
    else if (whole(block, std::uint64_t{1} << 20))
        snprintf(label, label_size, "%llu MiB", static_cast<unsigned long long>(block >> 20));
    else if (whole(block, 1024))
        snprintf(label, label_size, "%llu KiB", static_cast<unsigned long long>(block >> 10));
    else
        snprintf(label, label_size, "%llu B", static_cast<unsigned long long>(block));
    return label;
}

Cell number_cell(long long number) {
    Cell cell;
    cell.number = number;
    cell.is_number = true;
    return cell;
}

Cell text_cell(const char *text) {
    Cell cell;
    cell.text = text;
    return cell;
}

// buffer holds what the cell's text may need.
Cell cell_of(const Column &column, const Experiment &experiment, const Row &row, char *buffer,
             size_t buffer_size) {
    switch (column.value) {
    case experiment_name:
        return text_cell(row.experiment);
    case probe_name:
        return text_cell(row.probe);
    case block_bytes:
        return row.block == 0 ? Cell{} : number_cell(static_cast<long long>(row.block));
    case step_bytes:
        return row.step == 0 ? Cell{} : number_cell(static_cast<long long>(row.step));
    case thread_count:
        return row.threads == 0 ? Cell{} : number_cell(static_cast<long long>(row.threads));
    case tunables_text:
        return row.tunables == nullptr ? Cell{} : text_cell(row.tunables);
    case pause_name:
        return text_cell(row.pause);
    case process_name:
        return text_cell(row.process);
    case unit_label:
        return text_cell(
            block_label(experiment.labels == by_step ? row.step : row.block, buffer, buffer_size));
    case row_label:
        return text_cell(row.label);
    case figure_value:
        return number_cell(row.figures[column.figure]);
    case shared_sum:
        return number_cell(row.figures[shared_clean] + row.figures[shared_dirty]);
    case blocks_obtained:
        return number_cell(static_cast<long long>(row.obtained));
    case blocks_missing:
        return number_cell(static_cast<long long>(row.missing));
    }
    return Cell{};
}

bool in_table(const Column &column, const Experiment &experiment) {
    return column.heading != nullptr &&
           (!column.where_asked || (experiment.columns & column_of(column.figure)) != 0);
}

// The label column is wide enough for "child wrote parent" where rows are
// labelled by pause or threads.
int width_of(const Column &column, const Experiment &experiment) {
    if (column.value == row_label && experiment.labels != by_probe)
        return -18;
    return column.width;
}

const char *heading_of(const Column &column, const Experiment &experiment) {
    if (column.value == unit_label && experiment.labels == by_step)
        return "step";
    if (column.value == row_label && experiment.labels == by_threads)
        return "threads";
    if (column.value == row_label && experiment.labels != by_probe)
        return "pause";
    return column.heading;
}

void print_cell(const Cell &cell, int space, int width) {
    printf("%*s", space, "");
    if (cell.is_number)
        printf("%*lld", width, cell.number);
    else
        printf("%*s", width, cell.text != nullptr ? cell.text : "");
}

// The figure that the experiment's bar shows, as a share of the memory
// obtained: one mark for each 5 %, rounded to the nearest, ending in + past
// the most that fit.
void print_bar(const Experiment &experiment, const Row &row) {
    constexpr int bar_max = 30; // 150 %
    const double obtained_kb = static_cast<double>(row.obtained_kb);
    if (obtained_kb <= 0)
        return;
    double share = static_cast<double>(row.figures[experiment.bar]) / obtained_kb;
    // A few kB below the baseline is no share at all, not "-0 %".
    if (share > -0.005 && share < 0.005)
        share = 0;
    const double twentieths = share * 20;
    long marks = static_cast<long>(twentieths);
    if (twentieths - static_cast<double>(marks) >= 0.5)
        marks++;
    printf("  ");
    for (long mark = 0; mark < marks && mark < bar_max; mark++)
        printf("#");
    printf("%s %.0f %%", marks > bar_max ? "+" : "", share * 100);
}

void print_table_row(const Experiment &experiment, const Row &row) {
    for (const Column &column : columns) {
        if (!in_table(column, experiment))
            continue;
        char buffer[24];
        print_cell(cell_of(column, experiment, row, buffer, sizeof buffer), column.space,
                   width_of(column, experiment));
    }
    print_bar(experiment, row);
    printf("\n");
}

void print_csv_row(const Experiment &experiment, const Row &row) {
    const char *separator = "";
    for (const Column &column : columns) {
        if (column.name == nullptr)
            continue;
        char buffer[24];
        const Cell cell = cell_of(column, experiment, row, buffer, sizeof buffer);
        printf("%s", separator);
        if (cell.is_number)
            printf("%lld", cell.number);
        else if (cell.text != nullptr)
            printf("%s", cell.text);
        separator = ",";
    }
    printf("\n");
}

void print_json_row(const Experiment &experiment, const Row &row, bool first) {
    printf("%s\n  {", first ? "" : ",");
    const char *separator = "";
    for (const Column &column : columns) {
        if (column.name == nullptr)
            continue;
        char buffer[24];
        const Cell cell = cell_of(column, experiment, row, buffer, sizeof buffer);
        printf("%s\"%s\": ", separator, column.name);
        if (cell.is_number)
            printf("%lld", cell.number);
        else if (cell.text != nullptr)
            printf("\"%s\"", cell.text);
        else
            printf("null");
        separator = ", ";
    }
    printf("}");
}

} // namespace

bool form_named(const char *name, Form *form) {
    for (int at = 0; at < static_cast<int>(sizeof form_names / sizeof *form_names); at++)
        if (strcmp(name, form_names[at]) == 0) {
            *form = static_cast<Form>(at);
            return true;
        }
    return false;
}

void print_start(Form form) {
    if (form == csv) {
        const char *separator = "";
        for (const Column &column : columns)
            if (column.name != nullptr) {
                printf("%s%s", separator, column.name);
                separator = ",";
            }
        printf("\n");
    }
    if (form == json)
        printf("[");
    if (form == table)
        printf("What each probe adds to its process at its pause, in kB: the [heap], the\n"
               "anonymous mappings and the files that it maps but does not run, less null's\n"
               "figures (its row is as it is).  Shared: Shared_Clean + Shared_Dirty; AnonHuge:\n"
               "AnonHugePages; Reserved: the address space that may be neither read nor\n"
               "written; VmSize: the whole process; faults: minor faults; blocks: those\n"
               "obtained, missing: those not.  The bar is a share of the memory obtained, one\n"
               "# for 5 %%, ending in + past 150 %%.\n");
}

void print_heading(Form form, std::uint64_t kib, const Experiment &experiment) {
    if (form != table)
        return;
    printf("\n");
    printf(experiment.heading, static_cast<unsigned long long>(kib));
    printf("\n");
    for (const Column &column : columns)
        if (in_table(column, experiment))
            printf("%*s%*s", column.space, "", width_of(column, experiment),
                   heading_of(column, experiment));
    printf("  bar\n");
}

void print_row(Form form, const Experiment &experiment, const Row &row, bool first) {
    if (form == table)
        print_table_row(experiment, row);
    else if (form == csv)
        print_csv_row(experiment, row);
    else
        print_json_row(experiment, row, first);
    fflush(stdout);
}

void print_end(Form form) {
    if (form == json)
        printf("\n]\n");
}

// The probe, and the pause and process where it has several; for an
// experiment by pause, the pause, and the process unless the probe is alone;
// for one by threads, their count and the tunables' last names and values.
void label_row(const Experiment &experiment, const Run &run, int processes, Row *row) {
    if (experiment.labels == by_threads) {
        const char *tunables = run.tunables == nullptr ? nullptr : strrchr(run.tunables, '.');
        snprintf(row->label, sizeof row->label, "%llu%s%s",
                 static_cast<unsigned long long>(run.threads), tunables != nullptr ? " " : "",
                 tunables != nullptr ? tunables + 1 : "");
        return;
    }
    const bool by_pause = experiment.labels != by_probe;
    const bool pause = by_pause || run.pause_count > 1;
    const bool process = by_pause ? strcmp(row->process, "probe") != 0 : processes > 1;
    snprintf(row->label, sizeof row->label, "%s%s%s%s%s", by_pause ? "" : run.probe,
             pause && !by_pause ? " " : "", pause ? row->pause : "", process ? " " : "",
             process ? row->process : "");
}
