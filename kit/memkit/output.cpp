#include "output.h"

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

// The least memory obtained, in pages, that a bar is a share of.
constexpr int bar_least_pages = 64;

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
    {"Private_Clean", "Private_Clean", 1, 13, figure_value, private_clean},
    {"Private_Dirty", "Private_Dirty", 1, 13, figure_value, private_dirty},
    {"Anonymous", "Anonymous", 1, 9, figure_value, anonymous, true},
    {"AnonHugePages", "AnonHuge", 1, 8, figure_value, anon_huge_pages},
    {"VmSize", "VmSize", 1, 8, figure_value, vm_size},
    {"minor_faults", "faults", 1, 7, figure_value, minor_faults},
    {"blocks_obtained", "blocks", 1, 8, blocks_obtained},
    {"blocks_missing", "missing", 1, 7, blocks_missing},
    {"allocator", nullptr, 0, 0, allocator_name},
    {"note", nullptr, 0, 0, note_text},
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

// A field with a separator, a quote or a line end is quoted, its quotes doubled.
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

// A string with its quotes, backslashes and control characters escaped.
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

// Standard output again, as a file description of our own that never
// blocks: a pipe, a FIFO or a terminal.  Set on standard output itself, the
// flag would reach everyone who shares it.
int descriptor_of_output() {
    struct stat output {};
    if (fstat(1, &output) != 0 || (fcntl(1, F_GETFL) & O_ACCMODE) == O_RDONLY ||
        !(S_ISFIFO(output.st_mode) || S_ISCHR(output.st_mode)))
        return 1;
    const int own = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat opened {};
    if (own >= 0 && fstat(own, &opened) == 0 && opened.st_dev == output.st_dev &&
        opened.st_ino == output.st_ino && opened.st_rdev == output.st_rdev)
        return own;
    if (own >= 0)
        close(own);
    return 1;
}

// Nothing is written once the output has failed.
void fail(Output *output, int error) {
    if (output->failed)
        return;
    output->failed = true;
    output->error = error;
}

// Room for bytes more after the text; false, and the output failed, if
// there is no memory for it.
bool make_room(Output *output, size_t bytes) {
    if (output->failed)
        return false;
    if (output->size - output->length >= bytes)
        return true;
    size_t size = output->size == 0 ? 16384 : output->size;
    while (size - output->length < bytes) {
        if (size > SIZE_MAX / 2) {
            fail(output, ENOMEM);
            return false;
        }
        size *= 2;
    }
    char *grown = static_cast<char *>(realloc(output->text, size));
    if (grown == nullptr) {
        fail(output, ENOMEM);
        return false;
    }
    output->text = grown;
    output->size = size;
    return true;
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

void open_output(Output *output, Form form) {
    output->form = form;
    output->fd = descriptor_of_output();
}

void print_start(Output *output, const Allocator *allocators, int allocator_count,
                 bool glibc_tunables) {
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
        if (allocators[at].library[0] != '\0')
            add(output, "%s: %s, preloaded into each probe.\n", allocators[at].name,
                allocators[at].library);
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
    if (output->form == json && !output->ended)
        add(output, "\n]\n");
    output->ended = true;
}

namespace {

// deliver(), with signals -1 where none are heard, and until deadline, in
// milliseconds of CLOCK_MONOTONIC, unless it is -1; 1 once that has passed.
int deliver_until(Output *output, int signals, long long deadline) {
    while (!output->failed && output->written < output->length) {
        if (output->fd < 0) {
            fail(output, EBADF);
            break;
        }
        const long long left = deadline < 0 ? -1 : deadline - monotonic_ms();
        if (deadline >= 0 && left <= 0)
            return 1;
        pollfd ready[] = {{signals, POLLIN, 0}, {output->fd, POLLOUT, 0}};
        poll(ready, 2, left < 0 ? -1 : static_cast<int>(left < INT_MAX ? left : INT_MAX));
        signalfd_siginfo info{};
        if (signals >= 0 && read(signals, &info, sizeof info) == sizeof info)
            return static_cast<int>(info.ssi_signo);
        if (ready[1].revents == 0)
            continue;
        // No more than a pipe takes at once, should the descriptor block.
        const size_t left_bytes = output->length - output->written;
        const ssize_t wrote = write(output->fd, output->text + output->written,
                                    left_bytes < PIPE_BUF ? left_bytes : PIPE_BUF);
        if (wrote > 0)
            output->written += static_cast<size_t>(wrote);
        else if (wrote == 0 || (errno != EAGAIN && errno != EINTR))
            fail(output, wrote == 0 ? EIO : errno);
    }
    if (output->failed) {
        errno = output->error;
        return -1;
    }
    output->length = output->written = 0;
    return 0;
}

} // namespace

int deliver(Output *output, int signals) {
    return deliver_until(output, signals, -1);
}

bool write_part(Output *output) {
    if (output->failed || output->written == output->length)
        return !output->failed;
    if (output->fd < 0) {
        fail(output, EBADF);
        return false;
    }
    const size_t left_bytes = output->length - output->written;
    const ssize_t wrote = write(output->fd, output->text + output->written,
                                left_bytes < PIPE_BUF ? left_bytes : PIPE_BUF);
    if (wrote > 0)
        output->written += static_cast<size_t>(wrote);
    else if (wrote == 0 || (errno != EAGAIN && errno != EINTR))
        fail(output, wrote == 0 ? EIO : errno);
    if (output->failed) {
        errno = output->error;
        return false;
    }
    if (output->written == output->length)
        output->length = output->written = 0;
    return true;
}

// The signal that cut the run short is the one that memkit ends by; another
// must not cut the document short in its turn.
bool cut_short(Output *output) {
    constexpr long long reader_ms = 1000;
    if (output->failed)
        return false;
    print_end(output);
    return deliver_until(output, -1, monotonic_ms() + reader_ms) == 0;
}

long long monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// printf's interface, so that the compiler checks each format against its
// values.
// NOLINTNEXTLINE(cert-dcl50-cpp)
void add(Output *output, const char *format, ...) {
    va_list arguments, again;
    va_start(arguments, format);
    va_copy(again, arguments);
    const size_t room = output->size - output->length;
    char *at = output->text == nullptr ? nullptr : output->text + output->length;
    const int length = vsnprintf(at, room, format, arguments);
    if (length >= 0 && static_cast<size_t>(length) >= room &&
        make_room(output, static_cast<size_t>(length) + 1))
        vsnprintf(output->text + output->length, output->size - output->length, format, again);
    va_end(again);
    va_end(arguments);
    if (length < 0)
        fail(output, errno);
    else if (!output->failed)
        output->length += static_cast<size_t>(length);
}

size_t add_bytes(Output *output, const char *bytes, size_t length) {
    constexpr size_t part = 65536;
    const size_t taken = length < part ? length : part;
    if (!make_room(output, taken))
        return taken;
    memcpy(output->text + output->length, bytes, taken);
    output->length += taken;
    return taken;
}

bool share_of(const Row &row, Figure figure, double *share) {
    const auto page_kb = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) / 1024;
    if (row.obtained_kb < bar_least_pages * page_kb || row.figures[figure] < 0)
        return false;
    *share = static_cast<double>(row.figures[figure]) / static_cast<double>(row.obtained_kb);
    return true;
}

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
