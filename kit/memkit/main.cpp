// memkit: runs the memory kit's experiments.  It starts each probe, reads the
// map of every process that the probe announces at each of its pauses, lets
// it go on, and prints what the probe added, less the baseline of null.
#include "experiments.h"
#include "helpers.h"
#include "options.h"
#include "output.h"
#include "row.h"
#include "session.h"
#include "smaps.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void keep_standard_descriptors();
bool run_probe(const Options &options, const char *folder, const Experiment &experiment,
               const Run &run, const Watch &watch, const sigset_t *original, Row *baseline,
               bool *missing);
void deliver_or_end(const Watch &watch, const Probe &probe);

} // namespace

int main(int argc, char **argv) {
    keep_standard_descriptors();
    Options options;
    const int status = read_options(argc, argv, &options);
    if (status == 0 && fflush(stdout) != 0) {
        fprintf(stderr, "memkit: cannot write its output: %s\n", strerror(errno));
        return 1;
    }
    if (status >= 0)
        return status;
    char folder[PATH_MAX] = {};
    if (!probes_folder(options, folder) || !affordable_runs(options.kib, options.experiments))
        return 1;

    sigset_t original;
    Output output;
    open_output(&output, options.form);
    const Watch watch = {watch_signals(&original), &output};
    const Probe none;
    print_start(&output);
    deliver_or_end(watch, none);
    Row baseline{};
    bool missing = false;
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
        print_heading(&output, options.kib, experiment);
        for (int run = 0; run < experiment.run_count; run++)
            if (!run_probe(options, folder, experiment, experiment.runs[run], watch, &original,
                           &baseline, &missing))
                end_by(0, none, watch);
    }
    print_end(&output);
    deliver_or_end(watch, none);
    // A signal that came after the last probe ended us all the same.
    sigprocmask(SIG_SETMASK, &original, nullptr);
    return missing ? 2 : 0;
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

// How a run of a probe went short of its end.
enum Stop { at_end, ended_early, took_no_input, process_gone };

// Runs the probe up to each of its pauses, measures the processes that pause
// there and prints their rows.  False, after a message, if it fails.
bool run_probe(const Options &options, const char *folder, const Experiment &experiment,
               const Run &run, const Watch &watch, const sigset_t *original, Row *baseline,
               bool *missing) {
    Request request;
    request_for(folder, run, options.kib, &request);
    const char *path = request.path;
    Probe started;
    if (!start_probe(path, request.argv, request.tunables, original, &started)) {
        fprintf(stderr, "memkit: cannot start %s: %s\n", path, strerror(errno));
        return false;
    }
    Row row{experiment.name, run.probe, run.block, nullptr, nullptr, {}, {}, 0, 0};
    row.step = run.step;
    row.threads = run.threads;
    row.tunables = run.tunables;
    size_t errors_seen = 0; // a count is told before the pause it belongs to
    Stop stop = at_end;
    pid_t lost = -1; // the process that was gone before its pause
    for (int pause = 0; pause < run.pause_count && stop == at_end; pause++) {
        const int count = processes_at(run.pauses[pause]);
        pid_t pids[max_processes];
        if (await_banners(&started, count, pids, watch) < count) {
            stop = ended_early;
            break;
        }
        // A banner is printed before the wait: each process is measured once it waits.
        for (int process = 0; process < count && stop == at_end; process++)
            if (!await_pause(&started, pids[process], watch)) {
                stop = has_ended(started)      ? ended_early
                       : input_closed(started) ? took_no_input
                                               : process_gone;
                lost = pids[process];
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
                *missing = true;
            }
        }
        errors_seen = started.err_length;
        row.pause = run.pauses[pause].name;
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
            print_row(watch.output, experiment, row);
            deliver_or_end(watch, started);
        }
        if (!let_go_on(started.input, count))
            stop = took_no_input;
    }
    // A probe that takes no input at its pause, or whose other process is
    // gone, would never end by itself.
    if (stop == took_no_input || stop == process_gone)
        kill(-started.pid, SIGKILL);
    const int status = await_end(&started, watch);
    close_probe(&started);
    if (stop == at_end && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    if (stop == ended_early)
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

} // namespace
