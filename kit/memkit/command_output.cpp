/*
 * Turns the measures in CommandRun into text on an Output, as CSV, JSON or a table, or into an SVG
 * timeline. A report begins with print_command_start, goes on with print_sample for each sample
 * and print_run_end for each run, and closes with print_command_table once every run is in; the
 * last three return at once in a form they have nothing for, so a caller need not test the form.
 * The JSON objects share output->rows, which tells whether a comma must come before the next one.
 * Names are made printable before they reach a column or the picture.
 */
#include "command_output.h"

#include "output.h"
#include "printable.h"
#include "signals.h"
#include "svg.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>

namespace {

// The figures that the table shows of each pause, and of each run's peak
// and last sample.
constexpr Figure shown[] = {rss, pss, anonymous, private_dirty};
// The columns of a run's pauses, from left to right. The heading and the rows both loop over this
// array, so a figure added here appears in both; the faults come after it under a heading of their
// own.
constexpr Figure at_pause[] = {size, rss, pss, private_clean, private_dirty, anonymous, vm_size};

// Any form but CSV is taken for JSON, so this must not be called for the table; print_sample and
// print_run_end return before it in that case.
void add_text(Output *output, const char *text) {
    if (output->form == csv)
        add_csv_text(output, text);
    else
        add_json_text(output, text);
}

// Returns the caller's buffer, so that the call can stand as an argument; the text lasts only as
// long as that buffer.
const char *name_of(const CommandRun &run, char *printable, size_t size) {
    copy_printable(printable, size, run.allocator->name);
    return printable;
}

// One width serves every run, so that the columns line up from the heading down to the status.
int column_width(const CommandRun *runs, int count) {
    int width = 12;
    for (int at = 0; at < count; at++) {
        const int length = static_cast<int>(strlen(runs[at].allocator->name)) + 2;
        // A name of 20 characters makes the columns 22 wide. One of 62 or more comes to at least
        // 64 and is passed over, so that a long path does not stretch every column; the heading
        // cuts it to the width instead.
        if (length > width && length < 64)
            width = length;
    }
    return width;
}

// The value is a plain function pointer, so the lambdas passed in must capture nothing; each
// widens its field to long long to fit the one format.
void print_fact(Output *output, const char *label, const CommandRun *runs, int count, int width,
                long long (*value)(const CommandRun &)) {
    add(output, "%-22s", label);
    for (int at = 0; at < count; at++)
        add(output, " %*lld", width, value(runs[at]));
    add(output, "\n");
}

void print_figures(Output *output, const char *which, const CommandRun *runs, int count, int width,
                   bool peak) {
    for (const Figure figure : shown) {
        char label[48];
        snprintf(label, sizeof label, "%s %s", which, figure_table[figure].name);
        add(output, "%-22s", label);
        for (int at = 0; at < count; at++) {
            const CommandRun &run = runs[at];
            // A run without a sample has no last one: its index would be -1. Its peak is a dash
            // too, since a 0 would read as a measure.
            if (run.sample_count == 0)
                add(output, " %*s", width, "-");
            else
                add(output, " %*ld", width,
                    peak ? run.peak[figure]
                         : run.samples[run.sample_count - 1].tree.figures[figure]);
        }
        add(output, "\n");
    }
}

// Used for the heading and for the values below it, which keeps them aligned: a heading of 5
// characters still gets 8, one of 13 gets 13.
int width_of(Figure figure) {
    const int heading = static_cast<int>(strlen(figure_table[figure].heading));
    return heading > 8 ? heading : 8;
}

void print_pauses(Output *output, const CommandRun &run) {
    char name[PATH_MAX];
    add(output, "\nunder %s\n%-16s %9s", name_of(run, name, sizeof name), "pause", "processes");
    for (const Figure figure : at_pause)
        add(output, " %*s", width_of(figure), figure_table[figure].heading);
    add(output, " %7s\n", "faults");
    for (int at = 0; at < run.sample_count; at++) {
        const Sample &sample = run.samples[at];
        char label[64];
        copy_printable(label, sizeof label, sample.pause);
        add(output, "%-16s %9d", label, sample.tree.processes);
        for (const Figure figure : at_pause)
            add(output, " %*ld", width_of(figure), sample.tree.figures[figure]);
        add(output, " %7ld\n", sample.tree.figures[minor_faults]);
    }
}

} // namespace

// The mode must be settled by now: anything but at_pauses is described as sampling, automatic
// included. An interval of 0 stands for one that follows the last sample's length, so the legend
// then gives the rule and not a number.
void print_command_start(Output *output, char *const *argv, Mode mode, long long interval_ms) {
    output->started = true;
    if (output->form == csv) {
        // The order here is the order in which print_sample writes its values: five columns, every
        // figure of figure_table, then VmHWM. A column changed in one must change in the other.
        add(output, "allocator,sample,pause,ms,processes");
        for (const FigureOf &figure : figure_table)
            add(output, ",%s", figure.name);
        add(output, ",VmHWM\n");
    }
    if (output->form == json)
        add(output, "[");
    if (output->form != table)
        return;
    add(output, "The command");
    for (char *const *argument = argv; *argument != nullptr; argument++) {
        char printable[PATH_MAX];
        copy_printable(printable, sizeof printable, *argument);
        add(output, " %s", printable);
    }
    if (mode == at_pauses)
        add(output, ", measured at each of its pauses.");
    else if (interval_ms != 0)
        add(output, ", sampled every %lld ms until it ended.", interval_ms);
    else
        add(output,
            ", sampled until it ended,\nevery %lld ms or %lld times as long as a sample took.",
            least_interval_ms, interval_per_sample);
    add(output, "\nIn kB, summed over its process tree (Pss the fair share of what its processes\n"
                "share): the [heap], the anonymous mappings and the files that it maps but does\n"
                "not run.  VmHWM: the largest peak of its processes, as the kernel keeps it;\n"
                "CPU time: user and system; faults: of the whole run.\n");
}

void print_sample(Output *output, const CommandRun &run, const Sample &sample) {
    if (output->form != csv && output->form != json)
        return;
    char name[PATH_MAX];
    const bool is_json = output->form == json;
    // The comma goes before an object and not after it, because no sample knows whether another
    // follows; output->rows is false only for the first.
    if (is_json)
        add(output, "%s\n  {\"allocator\": ", output->rows ? "," : "");
    add_text(output, name_of(run, name, sizeof name));
    // Each choice of format takes the same arguments. In CSV, sample 3 over time, taken at 20 ms
    // with 2 processes, reads "3,,20,2" after the allocator: the pause is left empty, where JSON
    // has null.
    add(output, is_json ? ", \"sample\": %d, \"pause\": " : ",%d,", sample.number);
    if (sample.pause[0] != '\0')
        add_text(output, sample.pause);
    else if (is_json)
        add(output, "null");
    add(output, is_json ? ", \"ms\": %lld, \"processes\": %d" : ",%lld,%d", sample.ms,
        sample.tree.processes);
    // CSV has its names in the heading already, but the call passes one either way: "%.0s" takes
    // the argument and prints none of its characters.
    for (int figure = 0; figure < figure_count; figure++)
        add(output, is_json ? ", \"%s\": %ld" : "%.0s,%ld", figure_table[figure].name,
            sample.tree.figures[figure]);
    add(output, is_json ? ", \"VmHWM\": %ld}" : ",%ld\n", sample.tree.vm_hwm_kb);
    output->rows = true;
}

// Shares the array with the samples, so it follows the same comma rule and sets rows as they do; a
// run that gave no sample still leaves an object.
void print_run_end(Output *output, const CommandRun &run) {
    if (output->form != json)
        return;
    char name[PATH_MAX];
    add(output, "%s\n  {\"allocator\": ", output->rows ? "," : "");
    add_text(output, name_of(run, name, sizeof name));
    add(output,
        ", \"status\": %d, \"signal\": %d, \"wall_ms\": %lld, \"cpu_ms\": %lld, "
        "\"minor_faults\": %ld, \"major_faults\": %ld, \"VmHWM\": %ld, \"samples\": %d, "
        "\"most_processes\": %d, \"sampling_us\": %lld}",
        run.status, run.signal, run.wall_ms, run.cpu_ms, run.minor_faults, run.major_faults,
        run.vm_hwm_kb, run.sample_count, run.most_processes, run.sampling_us);
    output->rows = true;
}

void print_command_table(Output *output, const CommandRun *runs, int count, Mode mode) {
    if (output->form != table)
        return;
    if (mode == at_pauses)
        for (int at = 0; at < count; at++)
            print_pauses(output, runs[at]);
    // Taken over all the runs before anything is printed side by side, since every row below needs
    // the same width.
    const int width = column_width(runs, count);
    add(output, "\n%-22s", "");
    for (int at = 0; at < count; at++) {
        char name[PATH_MAX];
        add(output, " %*.*s", width, width, name_of(runs[at], name, sizeof name));
    }
    add(output, "\n");
    print_figures(output, "peak", runs, count, width, true);
    print_figures(output, "final", runs, count, width, false);
    print_fact(output, "VmHWM", runs, count, width,
               [](const CommandRun &run) { return static_cast<long long>(run.vm_hwm_kb); });
    print_fact(output, "processes, most", runs, count, width,
               [](const CommandRun &run) { return static_cast<long long>(run.most_processes); });
    print_fact(output, mode == at_pauses ? "pauses" : "samples", runs, count, width,
               [](const CommandRun &run) { return static_cast<long long>(run.sample_count); });
    print_fact(output, "wall time, ms", runs, count, width,
               [](const CommandRun &run) { return run.wall_ms; });
    print_fact(output, "CPU time, ms", runs, count, width,
               [](const CommandRun &run) { return run.cpu_ms; });
    // Whole milliseconds, rounded down: 1999 us shows as 1.
    print_fact(output, "sampling, ms", runs, count, width,
               [](const CommandRun &run) { return run.sampling_us / 1000; });
    print_fact(output, "minor faults", runs, count, width,
               [](const CommandRun &run) { return static_cast<long long>(run.minor_faults); });
    print_fact(output, "major faults", runs, count, width,
               [](const CommandRun &run) { return static_cast<long long>(run.major_faults); });
    add(output, "%-22s", "status");
    for (int at = 0; at < count; at++) {
        char status[48];
        // Both are shown for a command that a signal ended: signal 9 gives status 137, then the
        // signal's name in parentheses.
        if (runs[at].signal != 0)
            snprintf(status, sizeof status, "%d (%s)", runs[at].status,
                     signal_name(runs[at].signal).text);
        else
            snprintf(status, sizeof status, "%d", runs[at].status);
        add(output, " %*s", width, status);
    }
    add(output, "\n");
}

bool print_command_picture(FILE *out, int argc, char *const *argv, const CommandRun *runs,
                           int count) {
    constexpr int lines = sizeof shown / sizeof *shown;
    static_assert(lines <= most_lines);
    // The names stand in the order of shown, as do the series in each track's kib, so that one
    // index finds both.
    const char *figures[lines];
    for (int figure = 0; figure < lines; figure++)
        figures[figure] = figure_table[shown[figure]].name;
    auto *tracks = static_cast<Track *>(calloc(static_cast<size_t>(count), sizeof(Track)));
    auto *names = static_cast<char *>(calloc(static_cast<size_t>(count), PATH_MAX));
    size_t samples = 0;
    for (int at = 0; at < count; at++)
        samples += static_cast<size_t>(runs[at].sample_count);
    // Each sample needs its time and one value per figure, so 10 samples of 4 figures take 50
    // doubles. The one more keeps the request above zero when no run has a sample: calloc may
    // return null for zero bytes, which would pass for a lack of memory.
    auto *values = static_cast<double *>(calloc(samples * (lines + 1) + 1, sizeof(double)));
    char *command = nullptr;
    size_t command_size = 0;
    FILE *words = open_memstream(&command, &command_size);
    bool written = false;
    if (tracks != nullptr && names != nullptr && values != nullptr && words != nullptr) {
        // Cuts the one block into consecutive series: for each run its times, then each figure's
        // values, all sample_count long. The tracks point into it, so it must outlive write_svg.
        double *next = values;
        for (int at = 0; at < count; at++) {
            const CommandRun &run = runs[at];
            Track &track = tracks[at];
            char *name = names + static_cast<ptrdiff_t>(at) * PATH_MAX;
            track.allocator = name_of(run, name, PATH_MAX);
            track.style = at;
            track.count = run.sample_count;
            track.ms = next;
            for (int sample = 0; sample < run.sample_count; sample++)
                next[sample] = static_cast<double>(run.samples[sample].ms);
            next += run.sample_count;
            for (int figure = 0; figure < lines; figure++) {
                track.kib[figure] = next;
                for (int sample = 0; sample < run.sample_count; sample++)
                    next[sample] =
                        static_cast<double>(run.samples[sample].tree.figures[shown[figure]]);
                next += run.sample_count;
            }
        }
        for (int word = 0; word < argc; word++) {
            char printable[PATH_MAX];
            copy_printable(printable, sizeof printable, argv[word]);
            fprintf(words, "%s%s", word == 0 ? "" : " ", printable);
        }
        // The stream's buffer is only sure to be complete, and command to point to it, once the
        // stream is flushed or closed, so this comes before the picture takes command. Clearing
        // words keeps the cleanup below from closing it twice.
        fclose(words);
        words = nullptr;
        const Timeline timeline = {
            "What the command's process tree held, over time",
            "Each figure summed over the processes of its tree: the [heap], the anonymous\n"
            "mappings and the files that they map but do not run; Pss the fair share.",
            figures,
            lines,
            tracks,
            count};
        const Plot plot = {nullptr, nullptr, &timeline};
        Picture picture{"memkit: a command's memory", command, {}, &plot, 1};
        read_machine(&picture.machine);
        written = write_svg(out, picture);
    } else {
        // Set for the caller, who reads errno when this returns false.
        errno = ENOMEM;
    }
    if (words != nullptr)
        fclose(words);
    // Freed after the stream is closed, as the buffer is the stream's until then; where something
    // was not obtained, the pointer is null and free does nothing.
    free(command);
    free(values);
    free(names);
    free(tracks);
    return written;
}
