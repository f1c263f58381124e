// memkit: runs the memory kit's experiments.  It starts each probe, reads the
// map of every process that the probe announces at each of its pauses, lets
// it go on, and prints what the probe added, less the baseline of null.
#include "allocators.h"
#include "command.h"
#include "command_output.h"
#include "experiments.h"
#include "machine.h"
#include "options.h"
#include "output.h"
#include "picture.h"
#include "pool.h"
#include "report.h"
#include "session.h"
#include "signals.h"
#include "smaps.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

void keep_standard_descriptors();
int run_report(Report *made, int argc, char **argv, char **environment);
bool enough_stack();
bool enough_descriptors(int own, const char *whose);
bool start_output(Report *report, Output *output, int own, const char *whose);
bool ignore_file_size_limit_signal();
bool prepare_environments(Report *report, char *const *environment);
bool prepare(Report *report, char *const *environment);
int run_commands(Report *made, int argc, char **argv, char **environment);
void deliver_or_end(const Report &report);
template <typename Draw> void add_picture_whole(const Report &report, Draw draw);
int end_report(const Ending &ending, Output *output);
[[noreturn]] void cut_report(int signal, Output *output);

} // namespace

int main(int argc, char **argv, char **environment) {
    keep_standard_descriptors();
    const bool file_size_signal_ignored = ignore_file_size_limit_signal();
    if (!enough_stack())
        return 1;
    // Too big for a stack that ulimit -s keeps small.  calloc() makes it,
    // all zeros, and the options take their defaults.
    auto *made = static_cast<Report *>(calloc(1, sizeof(Report)));
    if (made == nullptr) {
        fprintf(stderr, "memkit: no memory for its report\n");
        return 1;
    }
    made->options = Options{};
    made->file_size_signal_ignored = file_size_signal_ignored;
    const int status = run_report(made, argc, argv, environment);
    free(made);
    return status;
}

namespace {

int run_report(Report *made, int argc, char **argv, char **environment) {
    Report &report = *made;
    const int status = read_options(argc, argv, &report.options);
    if (status == 0 && fflush(stdout) != 0) {
        fprintf(stderr, "memkit: cannot write its output: %s\n", strerror(errno));
        return 1;
    }
    if (status >= 0)
        return status;
    const Options &options = report.options;
    if (options.command != nullptr)
        return run_commands(&report, argc, argv, environment);
    if (!find_allocators(options.allocators, library_folder(), report.allocators,
                         &report.allocator_count) ||
        !probes_folder(options, report.folder) ||
        !affordable_runs(options.kib, options.experiments) || !prepare(&report, environment))
        return 1;

    Output output;
    if (!start_output(&report, &output, descriptors_per_probe, "a probe"))
        return 1;
    const Ending ending = run_pool(&report, options.jobs != 0 ? options.jobs : usable_cpus());
    if (ending.why != finished)
        return end_report(ending, &output);
    deliver_or_end(report);
    if (options.form == svg)
        add_picture_whole(report, [&](FILE *drawn) {
            return print_picture(drawn, argc, argv, report.options.kib, report.options.experiments,
                                 report.allocators, report.allocator_count, report.kept,
                                 report.kept_count);
        });
    print_end(&output);
    deliver_or_end(report);
    // A signal that came after the last probe ends us all the same.
    stop_watching(report.signals, &report.original);
    return report.missing ? 2 : 0;
}

// A pipe must never take the place of a standard descriptor that we were
// started without: the probe would lose it at its start.  Read-only, so
// that output to one that was closed fails as it would have.
void keep_standard_descriptors() {
    int fd = open("/dev/null", O_RDONLY);
    while (fd >= 0 && fd <= 2)
        fd = open("/dev/null", O_RDONLY);
    if (fd > 2)
        close(fd);
}

// Below this, ulimit -s would end memkit by SIGSEGV, somewhere, with no word:
// it needs some 24 KiB, the rest is to spare.
constexpr rlim_t stack_needed = rlim_t{64} * 1024;

bool enough_stack() {
    rlimit stack{};
    if (getrlimit(RLIMIT_STACK, &stack) != 0 || stack.rlim_cur >= stack_needed)
        return true;
    fprintf(stderr, "memkit: the limit on its stack (ulimit -s) is %llu KiB: it needs %llu KiB\n",
            static_cast<unsigned long long>(stack.rlim_cur / 1024),
            static_cast<unsigned long long>(stack_needed / 1024));
    return false;
}

// The descriptors that one probe, or the command, takes besides those open
// now: its own, and those open while its map is read (a probe's start
// takes three for a moment, fewer).  Where the limit on open files leaves
// room for more, the pool runs more probes at once.
bool enough_descriptors(int own, const char *whose) {
    const int needed = own + measure_descriptors;
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return true;
    const long open_now = open_descriptors();
    const auto limit = static_cast<long>(std::min<rlim_t>(files.rlim_cur, LONG_MAX));
    if (open_now + needed <= limit)
        return true;
    fprintf(stderr,
            "memkit: the limit on open files (ulimit -n) is %d: it needs %d descriptors: the %d "
            "open and %d for %s, %d of its own and %d to read its map\n",
            static_cast<int>(limit), static_cast<int>(open_now) + needed,
            static_cast<int>(open_now), needed, whose, own, needed - own);
    return false;
}

// The output opened in its form and the ending signals watched, where a
// run's descriptors are counted: false, after a message, if too few are left.
bool start_output(Report *report, Output *output, int own, const char *whose) {
    open_output(output, report->options.form);
    report->signals = watch_signals(&report->original);
    report->output = output;
    return enough_descriptors(own, whose);
}

// Past the limit on a file's size (ulimit -f) a write would end us by
// SIGXFSZ, in the middle of a line and with no word: ignored, it fails with
// EFBIG, which is said.  The probes inherit it, so that mapped says so too;
// a command is given it as it was.  Whether it was ignored before.
bool ignore_file_size_limit_signal() {
    struct sigaction ignored {
    }, before{};
    ignored.sa_handler = SIG_IGN;
    sigemptyset(&ignored.sa_mask);
    sigaction(SIGXFSZ, &ignored, &before);
    return before.sa_handler == SIG_IGN;
}

// Each allocator's environment for the probes, or the command.  False
// after a message.
bool prepare_environments(Report *report, char *const *environment) {
    report->glibc_tunables = sets_glibc_malloc(environment);
    for (int at = 0; at < report->allocator_count; at++) {
        char **entries = static_cast<char **>(
            calloc(static_cast<size_t>(environment_size(environment)) + 2, sizeof(char *)));
        if (entries == nullptr) {
            fprintf(stderr, "memkit: no memory for the probes' environment\n");
            return false;
        }
        report->environments[at] =
            probe_environment(environment, report->allocators[at], entries, report->preloads[at],
                              sizeof report->preloads[at]);
    }
    return true;
}

// Each allocator's environment for the probes, and room for the rows that
// are printed at the end.  False after a message.
bool prepare(Report *report, char *const *environment) {
    if (!prepare_environments(report, environment))
        return false;
    const Form form = report->options.form;
    if (form != svg && (form != table || report->allocator_count == 1))
        return true;
    const Experiments experiments = all_experiments();
    int rows = 0;
    for (int at = 0; at < experiments.count; at++)
        if (is_chosen(experiments.first[at], report->options.experiments))
            rows += rows_of(experiments.first[at]) * report->allocator_count;
    report->kept = static_cast<Row *>(calloc(static_cast<size_t>(rows), sizeof(Row)));
    if (report->kept == nullptr) {
        fprintf(stderr, "memkit: no memory for %d rows\n", rows);
        return false;
    }
    return true;
}

// The file that -o names, for the command's standard output, or our errors.
int command_output_fd(const Options &options) {
    if (options.to == nullptr)
        return 2;
    const int fd = open(options.to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        fprintf(stderr, "memkit: cannot open %s for the command's output: %s\n", options.to,
                strerror(errno));
    return fd;
}

// The command under each allocator in turn, measured, then the table.  Its
// status as memkit's under one allocator, or the first that is not 0.
int run_commands(Report *made, int argc, char **argv, char **environment) {
    Report &report = *made;
    const Options &options = report.options;
    char path[PATH_MAX];
    int status = 0;
    if (!find_allocators(options.allocators, library_folder(), report.allocators,
                         &report.allocator_count))
        return 1;
    if (!find_command(options.command[0], path, &status))
        return status;
    const Mode mode = options.mode != nullptr
                          ? (strcmp(options.mode, "pauses") == 0 ? at_pauses : over_time)
                          : (holds_banner(path) ? at_pauses : over_time);
    const Command command = {path,
                             options.command,
                             mode,
                             static_cast<long long>(options.interval),
                             command_output_fd(options),
                             report.file_size_signal_ignored};
    auto *runs = static_cast<CommandRun *>(
        calloc(static_cast<size_t>(report.allocator_count), sizeof(CommandRun)));
    if (command.output_fd < 0 || runs == nullptr || !prepare_environments(&report, environment)) {
        if (runs == nullptr)
            fprintf(stderr, "memkit: no memory for the command's runs\n");
        return 1;
    }
    Output output;
    if (!start_output(&report, &output, command_descriptors, "the command"))
        return 1;
    print_command_start(&output, options.command, mode, command.interval_ms);
    for (int at = 0; at < report.allocator_count; at++) {
        CommandRun &run = runs[at];
        run.allocator = &report.allocators[at];
        const Ending ending = run_command(command, report.environments[at], &report.original,
                                          report.signals, &output, &run);
        if (ending.why != finished)
            return end_report(ending, &output);
        print_run_end(&output, run);
        if (report.allocator_count > 1 || run.status != 0)
            fprintf(stderr, "memkit: %s under %s ended with status %d%s%s\n", options.command[0],
                    run.allocator->name, run.status, run.signal != 0 ? ", by " : "",
                    run.signal != 0 ? signal_name(run.signal).text : "");
        if (status == 0)
            status = run.status;
        deliver_or_end(report);
    }
    print_command_table(&output, runs, report.allocator_count, mode);
    if (options.form == svg)
        add_picture_whole(report, [&](FILE *drawn) {
            return print_command_picture(drawn, argc, argv, runs, report.allocator_count);
        });
    print_end(&output);
    deliver_or_end(report);
    stop_watching(report.signals, &report.original);
    for (int at = 0; at < report.allocator_count; at++)
        free(runs[at].samples);
    free(runs);
    return status;
}

// Writes what the output holds; ends memkit if the write fails or a signal
// comes first.  No probe runs here.
void deliver_or_end(const Report &report) {
    const int delivered = deliver(report.output, report.signals);
    if (delivered > 0)
        cut_report(delivered, report.output);
    if (delivered < 0) {
        fprintf(stderr, "memkit: cannot write its output: %s\n", strerror(errno));
        cut_report(0, report.output);
    }
}

// The picture, drawn whole into memory, then added whole, so that a signal
// while it is written leaves the rest to write as the end of a line, and the
// document whole; it is written where the ending signals are heard.
template <typename Draw> void add_picture_whole(const Report &report, Draw draw) {
    char *document = nullptr;
    size_t size = 0;
    FILE *drawn = open_memstream(&document, &size);
    if (drawn == nullptr || !draw(drawn)) {
        fprintf(stderr, "memkit: cannot draw the picture: %s\n", strerror(errno));
        cut_report(0, report.output);
    }
    fclose(drawn);
    for (size_t at = 0; at < size;)
        at += add_bytes(report.output, document + at, size - at);
    free(document);
    deliver_or_end(report);
}

// The end of runs that stopped short, all of them ended: memkit's status
// where it returns, nothing written before a size was refused.
int end_report(const Ending &ending, Output *output) {
    if (ending.why == too_large)
        return 1;
    if (ending.why == unwritten)
        fprintf(stderr, "memkit: cannot write its output: %s\n", strerror(output->error));
    cut_report(ending.why == by_signal ? ending.signal : 0, output);
}

// Cuts the output short, after a message, and ends memkit by the signal, or
// with status 1 for signal 0.
[[noreturn]] void cut_report(int signal, Output *output) {
    if (!output->failed) {
        if (!cut_short(output) && !output->failed)
            fprintf(stderr,
                    "memkit: the reader did not take the rest of the output within a second: it "
                    "ends without the rest of its line%s\n",
                    output->form == json ? " and the end of the list" : "");
        if (signal != 0)
            fprintf(stderr, "memkit: the report is cut short by %s\n", signal_name(signal).text);
        else
            fprintf(stderr, "memkit: the report is cut short\n");
    }
    if (signal == 0)
        exit(1);
    end_by(signal);
}

} // namespace
