// memkit: runs the memory kit's experiments.  It starts each probe, reads the
// map of every process that the probe announces at each of its pauses, lets
// it go on, and prints what the probe added, less the baseline of null.
#include "allocators.h"
#include "compare.h"
#include "experiments.h"
#include "helpers.h"
#include "options.h"
#include "output.h"
#include "picture.h"
#include "probe.h"
#include "row.h"
#include "session.h"
#include "smaps.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What a report holds while it runs: where the probes are, the signals it
// watches, the allocators with each one's baseline and probes' environment,
// and the rows that the table side by side and the picture print at the end.
struct Report {
    Options options;
    char folder[PATH_MAX];
    Watch watch;
    sigset_t original;
    Allocator allocators[max_allocators];
    int allocator_count;
    Row baselines[max_allocators];
    char **environments[max_allocators];
    char preloads[max_allocators][PATH_MAX + 16];
    bool glibc_tunables; // set in the environment, where only glibc reads them
    Row *kept;
    int kept_count;
    bool missing;
};

void keep_standard_descriptors();
bool preloaded(pid_t pid, const Allocator &allocator);
bool prepare(Report *report, char *const *environment);
bool run_probe(Report *report, const Experiment &experiment, const Run &run, int allocator);
void deliver_or_end(const Watch &watch, const Probe &probe);
void print_picture_whole(int argc, char **argv, const Report &report);

} // namespace

int main(int argc, char **argv, char **environment) {
    keep_standard_descriptors();
    // Too big for the stack of a small thread, but not of a program's.
    static_assert(sizeof(Report) < size_t{512} * 1024);
    Report report{};
    const int status = read_options(argc, argv, &report.options);
    if (status == 0 && fflush(stdout) != 0) {
        fprintf(stderr, "memkit: cannot write its output: %s\n", strerror(errno));
        return 1;
    }
    if (status >= 0)
        return status;
    const Options &options = report.options;
    if (!find_allocators(options.allocators, library_folder(), report.allocators,
                         &report.allocator_count) ||
        !probes_folder(options, report.folder) ||
        !affordable_runs(options.kib, options.experiments) || !prepare(&report, environment))
        return 1;

    Output output;
    open_output(&output, options.form);
    report.watch = {watch_signals(&report.original), &output};
    const Watch &watch = report.watch;
    const Probe none;
    const bool side_by_side = options.form == table && report.allocator_count > 1;
    print_start(&output, report.allocators, report.allocator_count, report.glibc_tunables);
    deliver_or_end(watch, none);
    const Experiments experiments = all_experiments();
    for (int at = 0; at < experiments.count; at++) {
        const Experiment &experiment = experiments.first[at];
        if (!is_chosen(experiment, options.experiments))
            continue;
        char why[256];
        if (experiment.huge_pages && huge_page_bytes(why, sizeof why) == 0) {
            fprintf(stderr, "memkit: %s left out: %s\n", experiment.name, why);
            continue;
        }
        if (!side_by_side)
            print_heading(&output, options.kib, experiment);
        const int first = report.kept_count;
        for (int allocator = 0; allocator < report.allocator_count; allocator++)
            for (int run = 0; run < experiment.run_count; run++)
                if (!run_probe(&report, experiment, experiment.runs[run], allocator))
                    end_by(0, none, watch);
        if (side_by_side) {
            print_side_by_side(&output, options.kib, experiment, report.allocators,
                               report.allocator_count, report.kept + first);
            deliver_or_end(watch, none);
        }
    }
    if (options.form == svg)
        print_picture_whole(argc, argv, report);
    print_end(&output);
    deliver_or_end(watch, none);
    // A signal that came after the last probe ended us all the same.
    sigprocmask(SIG_SETMASK, &report.original, nullptr);
    return report.missing ? 2 : 0;
}

namespace {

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

bool preloaded(pid_t pid, const Allocator &allocator) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/maps", pid);
    FILE *maps = fopen(path, "re");
    if (maps == nullptr)
        return false;
    const bool found = holds_library(maps, allocator);
    fclose(maps);
    return found;
}

// Each allocator's environment for the probes, and room for the rows that
// are printed at the end.  False after a message.
bool prepare(Report *report, char *const *environment) {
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

// How a run of a probe went short of its end.
enum Stop { at_end, ended_early, took_no_input, process_gone, no_banner, no_wait };

// How long a probe may take to reach each pause: generous, for a machine
// under load, and longer the more it obtains: 5 s, and 1 s for each 8 MiB
// that the run costs.
long long pause_budget_ms(const Run &run, std::uint64_t kib) {
    const std::uint64_t cost = cost_kib(run.cost, kib, run.block, run.step != 0 ? run.step : 1);
    const std::uint64_t seconds = 5 + cost / 8192;
    return seconds > 1000000000 ? 1000000000000LL : static_cast<long long>(seconds) * 1000;
}

// Runs the probe under the allocator up to each of its pauses, measures the
// processes that pause there and prints or keeps their rows.  False, after a
// message, if it fails.
bool run_probe(Report *report, const Experiment &experiment, const Run &run, int allocator) {
    const Options &options = report->options;
    const Watch &watch = report->watch;
    const Allocator &under = report->allocators[allocator];
    Row *baseline = &report->baselines[allocator];
    Request request;
    request_for(report->folder, run, options.kib, &request);
    const char *path = request.path;
    Probe started;
    if (!start_probe(path, request.argv, report->environments[allocator], request.tunables,
                     &report->original, &started)) {
        fprintf(stderr, "memkit: cannot start %s: %s\n", path, strerror(errno));
        return false;
    }
    Row row{experiment.name, run.probe, run.block, nullptr, nullptr, {}, {}, 0, 0};
    row.step = run.step;
    row.threads = run.threads;
    row.tunables = run.tunables;
    row.allocator = under.name;
    size_t errors_seen = 0; // a count is told before the pause it belongs to
    Stop stop = at_end;
    pid_t lost = -1; // the process that was gone before its pause, or did not wait
    const long long budget = pause_budget_ms(run, options.kib);
    int pause = 0, late = 0; // the pause and process that ended the run early
    for (; pause < run.pause_count && stop == at_end; pause++) {
        const int count = processes_at(run.pauses[pause]);
        pid_t pids[max_processes];
        started.deadline = monotonic_ms() + budget;
        if (await_banners(&started, count, pids, watch) < count) {
            stop = started.overdue ? no_banner : ended_early;
            break;
        }
        // A banner is printed before the wait: each process is measured once it waits.
        for (int process = 0; process < count && stop == at_end; process++)
            if (!await_pause(&started, pids[process], watch)) {
                stop = started.overdue         ? no_wait
                       : has_ended(started)    ? ended_early
                       : input_closed(started) ? took_no_input
                                               : process_gone;
                lost = pids[process];
                late = process;
            }
        if (stop != at_end)
            break;
        if (pause == 0 || run.pauses[pause].obtains) {
            const std::uint64_t total = request.total;
            const std::uint64_t told = missing_blocks(started.err + errors_seen);
            row.missing = told < total ? told : total;
            row.obtained = total - row.missing;
            row.obtained_kb = row.obtained * request.unit / 1024;
            if (row.missing != 0) {
                fprintf(stderr, "memkit: %s", run.probe);
                for (int operand = 1; operand < request.argc; operand++)
                    fprintf(stderr, " %s", request.argv[operand]);
                fprintf(stderr, ": %llu of %llu blocks could not be obtained\n",
                        static_cast<unsigned long long>(row.missing),
                        static_cast<unsigned long long>(total));
                report->missing = true;
            }
        }
        // Rows labelled by an allocator that is not there would be glibc's.
        if (pause == 0 && under.library[0] != '\0' && !preloaded(pids[0], under)) {
            fprintf(stderr, "memkit: %s did not preload %s\n%.*s", path, under.library,
                    static_cast<int>(started.err_length), started.err);
            end_by(0, started, watch);
        }
        errors_seen = started.err_length;
        row.pause = run.pauses[pause].name;
        const bool elsewhere = under.library[0] != '\0';
        row.note = elsewhere ? note_for(run, run.pauses[pause], report->glibc_tunables) : nullptr;
        row.no_bar = elsewhere && meaning_elsewhere(run, run.pauses[pause]) != nullptr;
        for (int process = 0; process < count; process++) {
            row.process = run.pauses[pause].processes[process];
            label_row(experiment, run, count, &row);
            if (!measure(pids[process], row.figures)) {
                fprintf(stderr, "memkit: cannot read the map of %s, process %d\n", path,
                        pids[process]);
                end_by(0, started, watch);
            }
            const bool first = baseline->experiment == nullptr;
            if (first)
                *baseline = row;
            else
                for (int figure = 0; figure < figure_count; figure++)
                    // Another process's faults count from its start, not ours.
                    if (figure != minor_faults || process == 0)
                        row.figures[figure] -= baseline->figures[figure];
            if (report->kept != nullptr)
                report->kept[report->kept_count++] = row;
            else {
                print_row(watch.output, experiment, row);
                deliver_or_end(watch, started);
            }
        }
        if (!let_go_on(started.input, count))
            stop = took_no_input;
    }
    // A probe that takes no input at its pause, or whose other process is
    // gone, would never end by itself.
    if (stop != at_end && stop != ended_early)
        kill(-started.pid, SIGKILL);
    const int status = await_end(&started, watch);
    close_probe(&started);
    if (stop == at_end && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    if (stop == no_banner || stop == no_wait) {
        const char *name = run.pauses[pause].name;
        const long long seconds = budget / 1000;
        if (stop == no_banner)
            fprintf(stderr, "memkit: %s printed no whole banner at its pause '%s' within %lld s\n",
                    path, name, seconds);
        else {
            const char *process = run.pauses[pause].processes[late];
            const bool alone = strcmp(process, "probe") == 0;
            fprintf(stderr, "memkit: %s did not wait at its pause '%s'%s%s%s within %lld s\n", path,
                    name, alone ? "" : " (its process ", alone ? "" : process, alone ? "" : ")",
                    seconds);
        }
    } else if (stop == ended_early)
        fprintf(stderr, "memkit: %s ended before its pause, with status %d\n", path,
                shell_status(status));
    else if (stop == took_no_input)
        fprintf(stderr, "memkit: %s took no input at its pause, and ended with status %d\n", path,
                shell_status(status));
    else if (stop == process_gone)
        fprintf(stderr,
                "memkit: %s: its process %d was gone before its pause; it ended with status "
                "%d\n",
                path, lost, shell_status(status));
    else
        fprintf(stderr, "memkit: %s ended with status %d after its pause\n", path,
                shell_status(status));
    fprintf(stderr, "%.*s", static_cast<int>(started.err_length), started.err);
    return false;
}

// Writes what the output holds; ends memkit, and the probe, if the write
// fails or a signal comes first.
void deliver_or_end(const Watch &watch, const Probe &probe) {
    const int delivered = deliver(watch.output, watch.signals);
    if (delivered > 0)
        end_by(delivered, probe, watch);
    if (delivered < 0) {
        fprintf(stderr, "memkit: cannot write its output: %s\n", strerror(errno));
        end_by(0, probe, watch);
    }
}

// The picture, drawn whole into memory, then written a part at a time
// where the ending signals are heard.
void print_picture_whole(int argc, char **argv, const Report &report) {
    char *document = nullptr;
    size_t size = 0;
    FILE *drawn = open_memstream(&document, &size);
    const Probe none;
    if (drawn == nullptr ||
        !print_picture(drawn, argc, argv, report.options.kib, report.options.experiments,
                       report.allocators, report.allocator_count, report.kept, report.kept_count)) {
        fprintf(stderr, "memkit: cannot draw the picture: %s\n", strerror(errno));
        end_by(0, none, report.watch);
    }
    fclose(drawn);
    for (size_t at = 0; at < size;) {
        at += add_bytes(report.watch.output, document + at, size - at);
        deliver_or_end(report.watch, none);
    }
    free(document);
}

} // namespace
