#include "output.h"

#include "printable.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *form_names[] = {"table", "csv", "json", "svg"};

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
    blocks_missing,
    allocator_name,
    note_text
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

// A column of one of the map's figures, under the figure table's name and
// heading.
enum Shown { in_every_table, where_asked, in_no_table };
constexpr Column figure_column(Figure figure, int space, int width, Shown shown = in_every_table) {
    return {figure_table[figure].name,
            shown == in_no_table ? nullptr : figure_table[figure].heading,
            space,
            width,
            figure_value,
            figure,
            shown == where_asked};
}

constexpr Column columns[] = {
    {nullptr, "block", 0, 8, unit_label},
    {nullptr, "probe", 2, -8, row_label},
    {"experiment", nullptr, 0, 0, experiment_name},
    {"probe", nullptr, 0, 0, probe_name},
    {"block", nullptr, 0, 0, block_bytes},
    {"step", nullptr, 0, 0, step_bytes},
    {"pause", nullptr, 0, 0, pause_name},
    {"process", nullptr, 0, 0, process_name},
    figure_column(size, 1, 8),
    figure_column(rss, 1, 8),
    figure_column(pss, 1, 8),
    {nullptr, "Shared", 1, 7, shared_sum},
    figure_column(shared_clean, 0, 0, in_no_table),
    figure_column(shared_dirty, 0, 0, in_no_table),
    figure_column(private_clean, 1, 13),
    figure_column(private_dirty, 1, 13),
    figure_column(anonymous, 1, 9, where_asked),
    figure_column(anon_huge_pages, 1, 8),
    figure_column(vm_size, 1, 8),
    figure_column(minor_faults, 1, 7),
    {"blocks_obtained", "blocks", 1, 8, blocks_obtained},
    {"blocks_missing", "missing", 1, 7, blocks_missing},
    {"allocator", nullptr, 0, 0, allocator_name},
    {"note", nullptr, 0, 0, note_text},
    // Later than the rest, so that CSV's earlier columns keep their places.
    figure_column(lazy_free, 1, 8, where_asked),
    figure_column(reserved, 1, 8, where_asked),
    {"threads", nullptr, 0, 0, thread_count},
    {"tunables", nullptr, 0, 0, tunables_text},
    figure_column(major_faults, 1, 7, where_asked),
    figure_column(vm_pte, 1, 8, where_asked),
    figure_column(rss_shmem, 1, 9, where_asked),
    figure_column(pss_shmem, 1, 9, where_asked),
    figure_column(vm_stk, 1, 8, where_asked)};

// A column's value in a row: text, a number, or none (null in JSON).
struct Cell {
    const char *text = nullptr;
    long long number = 0;
    bool is_number = false;
};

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
    case allocator_name:
        return text_cell(row.allocator);
    case note_text:
        return text_cell(row.note);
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

void print_cell(Output *output, const Cell &cell, int space, int width) {
    add(output, "%*s", space, "");
    if (cell.is_number)
        add(output, "%*lld", width, cell.number);
    else
        add(output, "%*s", width, cell.text != nullptr ? cell.text : "");
}

// The figure that the experiment's bar shows, as a share of the memory
// obtained: one mark for each 5 %, rounded to the nearest, and + past 150 %.
// None where it is no share a reader can use: below null's figure, or of
// less memory than null's own pages, a few of which move with any probe.
void print_bar(Output *output, const Experiment &experiment, const Row &row) {
    constexpr int bar_max = 30; // 150 %
    double share = 0;
    if (!share_of(row, experiment.bar, &share))
        return;
    const double twentieths = share * 20;
    long marks = static_cast<long>(twentieths);
    if (twentieths - static_cast<double>(marks) >= 0.5)
        marks++;
    add(output, "  ");
    for (long mark = 0; mark < marks && mark < bar_max; mark++)
        add(output, "#");
    add(output, "%s %.0f %%", share > 1.5 ? "+" : "", share * 100);
}

void print_table_row(Output *output, const Experiment &experiment, const Row &row) {
    for (const Column &column : columns) {
        if (!in_table(column, experiment))
            continue;
        char buffer[24];
        print_cell(output, cell_of(column, experiment, row, buffer, sizeof buffer), column.space,
                   width_of(column, experiment));
    }
    if (row.no_bar)
        add(output, "  (%s)", row.note);
    else
        print_bar(output, experiment, row);
    if (!row.no_bar && tells_more(row.note))
        add(output, "  (%s)", row.note);
    add(output, "\n");
}

void print_csv_row(Output *output, const Experiment &experiment, const Row &row) {
    const char *separator = "";
    for (const Column &column : columns) {
        if (column.name == nullptr)
            continue;
        char buffer[24];
        const Cell cell = cell_of(column, experiment, row, buffer, sizeof buffer);
        add(output, "%s", separator);
        if (cell.is_number)
            add(output, "%lld", cell.number);
        else if (cell.text != nullptr)
            add_csv_text(output, cell.text);
        separator = ",";
    }
    add(output, "\n");
}

void print_json_row(Output *output, const Experiment &experiment, const Row &row) {
    add(output, "%s\n  {", output->rows ? "," : "");
    const char *separator = "";
    for (const Column &column : columns) {
        if (column.name == nullptr)
            continue;
        char buffer[24];
        const Cell cell = cell_of(column, experiment, row, buffer, sizeof buffer);
        add(output, "%s\"%s\": ", separator, column.name);
        if (cell.is_number)
            add(output, "%lld", cell.number);
        else if (cell.text != nullptr)
            add_json_text(output, cell.text);
        else
            add(output, "null");
        separator = ", ";
    }
    add(output, "}");
}

} // namespace

void add_csv_text(Output *output, const char *text) {
    if (strpbrk(text, ",\"\r\n") == nullptr) {
        add(output, "%s", text);
        return;
    }
    add(output, "\"");
    for (const char *at = text; *at != '\0'; at++)
        add(output, *at == '"' ? "\"\"" : "%c", *at);
    add(output, "\"");
}

void add_json_text(Output *output, const char *text) {
    add(output, "\"");
    for (const char *at = text; *at != '\0'; at++) {
        const auto c = static_cast<unsigned char>(*at);
        if (c == '"' || c == '\\')
            add(output, "\\%c", c);
        else if (c < 0x20)
            add(output, "\\u%04x", c);
        else
            add(output, "%c", c);
    }
    add(output, "\"");
}

bool form_named(const char *name, Form *form) {
    for (int at = 0; at < static_cast<int>(sizeof form_names / sizeof *form_names); at++)
        if (strcmp(name, form_names[at]) == 0) {
            *form = static_cast<Form>(at);
            return true;
        }
    return false;
}

void print_start(Output *output, const Allocator *allocators, int allocator_count,
                 bool glibc_tunables) {
    output->started = true;
    if (output->form == csv) {
        const char *separator = "";
        for (const Column &column : columns)
            if (column.name != nullptr) {
                add(output, "%s%s", separator, column.name);
                separator = ",";
            }
        add(output, "\n");
    }
    if (output->form == json)
        add(output, "[");
    if (output->form != table)
        return;
    add(output, "What each probe adds to its process at its pause, in kB: the [heap], the\n"
                "anonymous mappings and the files that it maps but does not run, less null's\n"
                "figures (its row is as it is).  Shared: Shared_Clean + Shared_Dirty; AnonHuge:\n"
                "AnonHugePages; Reserved: the address space that may be neither read nor\n"
                "written; VmSize: the whole process; faults: minor faults; blocks: those\n"
                "obtained, missing: those not.  ");
    if (allocator_count == 1)
        add(output,
            "The bar is a share of the memory obtained, one\n"
            "# for 5 %%, ending in + past 150 %%; there is none below null's figure, or for\n"
            "less than %d pages, where a page of null's more or less is no share at all.\n",
            bar_least_pages);
    else
        add(output, "%s", all_experiments().compared_legend);
    for (int at = 0; at < allocator_count; at++)
        if (allocators[at].library[0] != '\0') {
            char library[PATH_MAX];
            copy_printable(library, sizeof library, allocators[at].library);
            add(output, "%s: %s, preloaded into each probe.\n", allocators[at].name, library);
        }
    if (glibc_tunables)
        add(output, "glibc's malloc tunables are set in the environment: they do not reach the\n"
                    "other allocators.\n");
}

void print_heading(Output *output, std::uint64_t kib, const Experiment &experiment) {
    if (output->form != table)
        return;
    add(output, "\n");
    // The heading's one conversion is the size.
    add(output, experiment.heading, static_cast<unsigned long long>(kib));
    // The baseline obtains nothing, of which no bar is a share.
    if (!experiment.baseline)
        add(output, "; bar: %s", figure_table[experiment.bar].heading);
    add(output, "\n");
    for (const Column &column : columns)
        if (in_table(column, experiment))
            add(output, "%*s%*s", column.space, "", width_of(column, experiment),
                heading_of(column, experiment));
    add(output, "  bar\n");
}

void print_row(Output *output, const Experiment &experiment, const Row &row) {
    if (output->form == table)
        print_table_row(output, experiment, row);
    else if (output->form == csv)
        print_csv_row(output, experiment, row);
    else
        print_json_row(output, experiment, row);
    output->rows = true;
}

void print_end(Output *output) {
    // A list cut short before its start is begun and ended at once.
    if (output->form == json && !output->ended)
        add(output, "%s\n]\n", output->started ? "" : "[");
    output->ended = true;
}

// The signal that cut the run short is the one that memkit ends by; another
// must not cut the document short in its turn.
bool cut_short(Output *output) {
    constexpr long long reader_ms = 1000;
    if (output->failed)
        return false;
    print_end(output);
    return deliver_within(output, -1, monotonic_ms() + reader_ms) == 0;
}
