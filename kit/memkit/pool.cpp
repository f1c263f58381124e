#include "pool.h"

#include "at_pause.h"
#include "compare.h"
#include "experiments.h"
#include "helpers.h"
#include "machine.h"
#include "probe.h"
#include "session.h"
#include "signals.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A run of a probe under one allocator, in the order its rows are written.
struct Job {
    const Experiment *experiment;
    const Run *run;
    int allocator;
    int source;          // the job that measures its rows: itself, or an earlier one alike
    bool first, last;    // among its experiment's jobs
    std::uint64_t cost;  // KiB, as the probe refuses by
    std::uint64_t tasks; // processes and threads at once
    Measured *rows;      // rows_of() its run
    int measured;        // of them, taken
    char *notes;         // messages, told at its place
    size_t notes_size;
    FILE *notes_file;
    bool missing, done, failed;
};

// Where a probe is: reading its banners, waiting for its processes to sleep
// at their pause, or let go and awaited at its end.
enum Phase { banners, at_pause, ending };

// How a run of a probe went short of its end.
enum Stop {
    at_end,
    ended_early,
    took_no_input,
    process_gone,
    no_banner,
    not_its_own,
    no_wait,
    no_end,
    refused
};

struct Slot {
    int job;
    Probe probe;
    Request request;
    Taking taking;
    Row row;
    Phase phase;
    Stop stop;
    int pause;
    int found;  // banners of the pause
    int waited; // of those, processes asleep at it
    int late;   // the process that did not come to the pause
    pid_t pids[max_processes];
    pid_t lost; // the process that was gone before its pause, did not wait or was not its own
    std::uint64_t oom_kills;    // the machine's, at its start
    long long budget, deadline; // ms
};

struct Pool {
    Report *report;
    Job *jobs;
    int job_count;
    Slot *slots;
    int slot_count;
    int running;
    int next_start, next_write;
    int kept_from;                 // the first row kept of the experiment being written
    int rows_written;              // of the run being written
    size_t notes_told;             // of its messages
    bool begun;                    // its experiment's heading written, if it is the first
    std::uint64_t cost, available; // KiB
    std::uint64_t tasks, task_room;
    bool failing;
    Ending ending; // set once the pool is to stop
    bool side_by_side;
    bool checked; // the baselines have run and say every run affordable
};

// How long a probe may take to reach each pause, and to end after its last:
// generous, for a machine under load, and longer the more it obtains: the
// seconds of -w, 5 unless given, and 1 s for each 8 MiB that the run costs.
long long pause_budget_ms(const Run &run, std::uint64_t kib, std::uint64_t wait) {
    const std::uint64_t cost =
        cost_kib(run.cost, kib_of(run, kib), run.block, run.step != 0 ? run.step : 1);
    const std::uint64_t seconds = wait + cost / 8192;
    return seconds > 1000000000 ? 1000000000000LL : static_cast<long long>(seconds) * 1000;
}

bool same_text(const char *one, const char *other) {
    return one == other || (one != nullptr && other != nullptr && strcmp(one, other) == 0);
}

// Whether two runs ask the same of the same probe, pause by pause.
bool same_run(const Run &one, const Run &other) {
    if (!same_text(one.probe, other.probe) || one.cost != other.cost || one.block != other.block ||
        one.step != other.step || one.threads != other.threads ||
        !same_text(one.tunables, other.tunables) || one.pause_count != other.pause_count ||
        one.kib != other.kib || one.stack != other.stack)
        return false;
    for (int at = 0; at < one.pause_count; at++) {
        const Pause &a = one.pauses[at], &b = other.pauses[at];
        if (!same_text(a.name, b.name) || a.obtains != b.obtains || a.glibc_call != b.glibc_call ||
            a.threads != b.threads)
            return false;
        for (int process = 0; process < max_processes; process++)
            if (!same_text(a.processes[process], b.processes[process]))
                return false;
    }
    return true;
}

void add_job(Pool *pool, const Experiment &experiment, const Run &run, int allocator) {
    Job &job = pool->jobs[pool->job_count];
    job = Job{};
    job.experiment = &experiment;
    job.run = &run;
    job.allocator = allocator;
    job.source = pool->job_count;
    for (int at = 0; at < pool->job_count && job.source == pool->job_count; at++)
        if (pool->jobs[at].allocator == allocator && same_run(*pool->jobs[at].run, run))
            job.source = at;
    const std::uint64_t kib = pool->report->options.kib;
    job.cost = cost_kib(run.cost, kib_of(run, kib), run.block, run.step != 0 ? run.step : 1);
    // The probe and its threads, and the processes beside it at a pause.
    int processes = 1;
    for (int pause = 0; pause < run.pause_count; pause++)
        if (processes_at(run.pauses[pause]) > processes)
            processes = processes_at(run.pauses[pause]);
    job.tasks = static_cast<std::uint64_t>(processes) + run.threads;
    pool->job_count++;
}

// Every run of the chosen experiments, in the order of their rows.  False
// if there is no memory for them.
bool plan(Pool *pool) {
    const Report &report = *pool->report;
    const Experiments experiments = all_experiments();
    int jobs = 0;
    for (int at = 0; at < experiments.count; at++)
        jobs += experiments.first[at].run_count * report.allocator_count;
    pool->jobs = static_cast<Job *>(calloc(static_cast<size_t>(jobs), sizeof(Job)));
    if (pool->jobs == nullptr)
        return false;
    for (int at = 0; at < experiments.count; at++) {
        const Experiment &experiment = experiments.first[at];
        if (!is_chosen(experiment, report.options.experiments))
            continue;
        char why[256];
        if ((experiment.huge_pages && huge_page_bytes(why, sizeof why) == 0) ||
            (experiment.overcommits && !may_overcommit(why, sizeof why))) {
            fprintf(stderr, "memkit: %s left out: %s\n", experiment.name, why);
            continue;
        }
        const int first = pool->job_count;
        for (int allocator = 0; allocator < report.allocator_count; allocator++)
            for (int run = 0; run < experiment.run_count; run++)
                add_job(pool, experiment, experiment.runs[run], allocator);
        pool->jobs[first].first = true;
        pool->jobs[pool->job_count - 1].last = true;
    }
    for (int at = 0; at < pool->job_count; at++) {
        Job &job = pool->jobs[at];
        if (job.source != at)
            continue;
        int rows = 0;
        for (int pause = 0; pause < job.run->pause_count; pause++)
            rows += processes_at(job.run->pauses[pause]);
        job.rows = static_cast<Measured *>(calloc(static_cast<size_t>(rows), sizeof(Measured)));
        job.notes_file = open_memstream(&job.notes, &job.notes_size);
        if (job.rows == nullptr || job.notes_file == nullptr)
            return false;
    }
    return true;
}

// Every probe still running killed by SIGKILL, all at once, then collected.
void end_all(const Pool &pool) {
    for (int at = 0; at < pool.slot_count; at++)
        if (pool.slots[at].job >= 0)
            kill_probe(pool.slots[at].probe);
    for (int at = 0; at < pool.slot_count; at++)
        if (pool.slots[at].job >= 0)
            reap_probe(pool.slots[at].probe);
}

void stop_pool(Pool *pool, Why why, int signal = 0) {
    if (pool->ending.why == finished)
        pool->ending = {why, signal};
}

void fail_job(Pool *pool, Job *job) {
    job->failed = true;
    job->done = true;
    pool->failing = true;
}

// Whether a baseline's probe runs.
bool baseline_runs(const Pool &pool) {
    for (int at = 0; at < pool.slot_count; at++)
        if (pool.slots[at].job >= 0 && pool.jobs[pool.slots[at].job].experiment->baseline)
            return true;
    return false;
}

// Starts the next runs while there are workers free, and memory for them.
void start_more(Pool *pool) {
    const Report &report = *pool->report;
    while (!pool->failing && pool->next_start < pool->job_count &&
           pool->running < pool->slot_count) {
        Job &job = pool->jobs[pool->next_start];
        if (job.source != pool->next_start) {
            pool->next_start++;
            continue;
        }
        if (!pool->checked && !job.experiment->baseline)
            return;
        if (pool->running > 0 &&
            (pool->cost + job.cost > pool->available || pool->tasks + job.tasks > pool->task_room))
            return;
        // Probes that start together fault in the same pages of their
        // libraries at once, and one that finds a page locked by another's
        // fault-around takes a fault more: the baselines, which every row is
        // less, run alone.
        if (pool->running > 0 && (job.experiment->baseline || baseline_runs(*pool)))
            return;
        Slot *slot = pool->slots;
        while (slot->job >= 0)
            slot++;
        request_for(report.folder, *job.run, report.options.kib, &slot->request);
        slot->probe = Probe{};
        if (!start_probe(slot->request.path, slot->request.argv, report.environments[job.allocator],
                         slot->request.tunables, &pool->report->original, &slot->probe)) {
            fprintf(job.notes_file, "memkit: cannot start %s: %s\n", slot->request.path,
                    strerror(errno));
            close_probe(&slot->probe);
            slot->probe = Probe{};
            fail_job(pool, &job);
            return;
        }
        slot->job = pool->next_start++;
        slot->taking = {job.experiment, job.run, &report.allocators[job.allocator], &slot->request,
                        report.glibc_tunables};
        slot->row = first_row(slot->taking);
        slot->phase = banners;
        slot->stop = at_end;
        slot->pause = slot->found = slot->waited = slot->late = 0;
        slot->lost = -1;
        slot->oom_kills = oom_kills();
        slot->budget = pause_budget_ms(*job.run, report.options.kib, report.options.wait);
        slot->deadline = monotonic_ms() + slot->budget;
        pool->running++;
        pool->cost += job.cost;
        pool->tasks += job.tasks;
    }
}

// A probe that takes no input at its pause, or whose other process is gone,
// would never end by itself.  One let go after its last pause has the time
// of a pause to end.
void stop_at(Slot *slot, Stop stop) {
    slot->stop = stop;
    if (stop != at_end && stop != ended_early)
        kill_probe(slot->probe);
    if (slot->probe.input >= 0)
        close(slot->probe.input);
    slot->probe.input = -1;
    slot->phase = ending;
    slot->deadline = monotonic_ms() + slot->budget;
}

// A probe killed by SIGKILL that memkit did not send, while the OOM killer
// killed, is most likely its kill: a memory cgroup's limit, or the machine's
// memory, was too little.
const char *killed_by(const Slot &slot, int status) {
    const bool killed_by_us = slot.stop != at_end && slot.stop != ended_early;
    return !killed_by_us && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL &&
                   oom_kills() > slot.oom_kills
               ? " (killed by the OOM killer)"
               : "";
}

void tell_failure(const Slot &slot, int status, FILE *notes) {
    const Run &run = *slot.taking.run;
    const char *path = slot.request.path;
    const Stop stop = slot.stop;
    const long long seconds = slot.budget / 1000;
    if (stop == no_end)
        fprintf(notes, "memkit: %s did not end within %lld s after its last pause '%s'\n", path,
                seconds, run.pauses[run.pause_count - 1].name);
    else if (stop == not_its_own)
        fprintf(notes, "memkit: %s named process %d in its banner at its pause '%s', %s\n", path,
                slot.lost, run.pauses[slot.pause].name,
                slot.lost == slot.pids[0] ? "not itself" : "not one of its process group");
    else if (stop == no_banner || stop == no_wait) {
        const char *name = run.pauses[slot.pause].name;
        if (stop == no_banner)
            fprintf(notes, "memkit: %s printed no whole banner at its pause '%s' within %lld s\n",
                    path, name, seconds);
        else {
            const char *process = run.pauses[slot.pause].processes[slot.late];
            const bool alone = strcmp(process, "probe") == 0;
            fprintf(notes, "memkit: %s did not wait at its pause '%s'%s%s%s within %lld s\n", path,
                    name, alone ? "" : " (its process ", alone ? "" : process, alone ? "" : ")",
                    seconds);
        }
    } else if (stop == ended_early)
        fprintf(notes, "memkit: %s ended before its pause, with status %d%s\n", path,
                shell_status(status), killed_by(slot, status));
    else if (stop == took_no_input)
        fprintf(notes, "memkit: %s took no input at its pause, and ended with status %d\n", path,
                shell_status(status));
    else if (stop == process_gone)
        fprintf(notes,
                "memkit: %s: its process %d was gone before its pause; it ended with status "
                "%d\n",
                path, slot.lost, shell_status(status));
    else
        fprintf(notes, "memkit: %s ended with status %d after its pause%s\n", path,
                shell_status(status), killed_by(slot, status));
    pass_on(slot.probe.told, path, notes);
}

void finish(Pool *pool, Slot *slot) {
    Job &job = pool->jobs[slot->job];
    const int status = collect(&slot->probe);
    if (slot->stop == at_end && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        pass_on(slot->probe.told, slot->request.path, job.notes_file);
        job.done = true;
    } else {
        if (slot->stop != refused)
            tell_failure(*slot, status, job.notes_file);
        fail_job(pool, &job);
    }
    close_probe(&slot->probe);
    slot->job = -1;
    pool->running--;
    pool->cost -= job.cost;
    pool->tasks -= job.tasks;
}

// Once each process of the pause sleeps in its read, measures them all and
// lets them go on.
void check_pause(Pool *pool, Slot *slot, bool stopped) {
    Probe &running = slot->probe;
    const int count = processes_at(slot->taking.run->pauses[slot->pause]);
    while (slot->waited < count) {
        const pid_t pid = slot->pids[slot->waited];
        const Pausing now = pausing(pid);
        if (now == reading_input) {
            slot->waited++;
            continue;
        }
        const bool late = now == not_yet && !stopped && monotonic_ms() >= slot->deadline;
        if (now == not_yet && !stopped && !late)
            return;
        slot->lost = pid;
        slot->late = slot->waited;
        stop_at(slot, late                    ? no_wait
                      : has_ended(running)    ? ended_early
                      : input_closed(running) ? took_no_input
                                              : process_gone);
        return;
    }
    Job &job = pool->jobs[slot->job];
    drain_errors(&running);
    if (!take_pause(slot->taking, slot->pause, slot->pids, count, &running.told, &slot->row,
                    job.rows + job.measured, &job.missing, job.notes_file)) {
        stop_at(slot, refused);
        return;
    }
    job.measured += count;
    if (!let_go_on(running.input, count)) {
        stop_at(slot, took_no_input);
        return;
    }
    if (++slot->pause == slot->taking.run->pause_count) {
        stop_at(slot, at_end);
        return;
    }
    slot->phase = banners;
    slot->found = slot->waited = 0;
    slot->deadline = monotonic_ms() + slot->budget;
}

// What poll() said of a probe's output, errors, end and input.
void advance(Pool *pool, Slot *slot, const pollfd *ready) {
    Probe &running = slot->probe;
    if (ready[1].revents != 0)
        read_errors(&running);
    if (slot->phase == banners) {
        const int count = processes_at(slot->taking.run->pauses[slot->pause]);
        if (ready[0].revents != 0 && !read_banners(&running, count, slot->pids, &slot->found)) {
            stop_at(slot, ended_early);
            return;
        }
        if (slot->found < count) {
            if (monotonic_ms() >= slot->deadline)
                stop_at(slot, no_banner);
            return;
        }
        slot->lost = stranger(running, slot->pids, count);
        if (slot->lost != -1) {
            stop_at(slot, not_its_own);
            return;
        }
        slot->phase = at_pause;
        slot->waited = 0;
        // A banner is printed before the wait: each process is measured once it waits.
        check_pause(pool, slot, false);
    } else if (slot->phase == at_pause)
        check_pause(pool, slot, ready[2].revents != 0 || ready[3].revents != 0);
    else {
        if (ready[0].revents != 0)
            drain_output(&running);
        // Its outputs may stay open in what it started, so they are not waited for.
        if (ready[2].revents != 0 ||
            (running.ended < 0 && running.output < 0 && running.errors < 0))
            finish(pool, slot);
        else if (slot->stop == at_end && monotonic_ms() >= slot->deadline) {
            kill_probe(running);
            slot->stop = no_end;
        }
    }
}

// Tells what the run has to tell from where it was told up to.
void flush_notes(Job *job, size_t *told) {
    fflush(job->notes_file);
    if (job->notes_size > *told)
        fwrite(job->notes + *told, 1, job->notes_size - *told, stderr);
    *told = job->notes_size;
}

// A preloaded allocator may start a probe larger than memkit, whose own
// VmSize the sizes were first checked by: once null has run under each, its
// VmSize is what the rest start with.  Until then nothing is written; then
// the start of the output, unless a probe would refuse its size, when memkit
// ends with status 1 and nothing written, as it would have at its start.
void check_baselines(Pool *pool) {
    Report &report = *pool->report;
    // Once a run has failed no more start, and the rest of the baselines
    // would never come: the rows before it are written, and memkit ends.
    for (int at = 0; at < pool->job_count && !pool->failing; at++) {
        const Job &job = pool->jobs[at];
        if (job.experiment->baseline && !job.done)
            return;
    }
    for (int at = 0; at < pool->job_count; at++) {
        const Job &baseline = pool->jobs[at];
        const Allocator &allocator = report.allocators[baseline.allocator];
        if (!baseline.experiment->baseline || baseline.failed || baseline.measured == 0 ||
            allocator.library[0] == '\0')
            continue;
        const auto started = static_cast<std::uint64_t>(baseline.rows[0].row.figures[vm_size]);
        for (int other = 0; other < pool->job_count; other++) {
            const Job &job = pool->jobs[other];
            char reason[320];
            Request request;
            if (job.allocator != baseline.allocator || job.source != other ||
                affordable(demand_of(*job.run, report.options.kib), started, reason,
                           sizeof reason) ||
                !request_for("", *job.run, report.options.kib, &request))
                continue;
            tell_too_large(*job.run, request);
            fprintf(stderr, " under %s, which starts it at %llu KiB: %s\n", allocator.name,
                    static_cast<unsigned long long>(started), reason);
            stop_pool(pool, too_large);
            return;
        }
    }
    pool->checked = true;
    print_start(report.output, report.allocators, report.allocator_count, report.glibc_tunables);
}

// Adds the rows of the runs measured, in order, as far as all before them
// are, a run's rows as soon as they are taken; stops the pool at a run that
// failed, after its rows and messages, or at a failed write.
void write_measured(Pool *pool) {
    Report &report = *pool->report;
    Output *output = report.output;
    while (pool->next_write < pool->job_count) {
        const Job &job = pool->jobs[pool->next_write];
        Job &source = pool->jobs[job.source];
        if (job.first && !pool->begun) {
            if (!pool->side_by_side)
                print_heading(output, report.options.kib, *job.experiment);
            pool->kept_from = report.kept_count;
        }
        pool->begun = true;
        flush_notes(&source, &pool->notes_told);
        const bool done = source.done;
        int at = 0;
        for (int pause = 0; pause < job.run->pause_count; pause++) {
            const int count = processes_at(job.run->pauses[pause]);
            for (int process = 0; process < count && at < source.measured; process++, at++) {
                if (at < pool->rows_written)
                    continue;
                Measured measured = source.rows[at];
                measured.row.experiment = job.experiment->name;
                label_row(*job.experiment, *job.run, count, &measured.row);
                Row &baseline = report.baselines[job.allocator];
                Row row = measured.row;
                if (baseline.experiment == nullptr)
                    baseline = row;
                else
                    less_baseline(measured, baseline, &row);
                if (report.kept != nullptr)
                    report.kept[report.kept_count++] = row;
                else
                    print_row(output, *job.experiment, row);
            }
        }
        pool->rows_written = at;
        if (output->failed) {
            stop_pool(pool, unwritten);
            return;
        }
        if (!done)
            return;
        report.missing = report.missing || source.missing;
        if (source.failed) {
            stop_pool(pool, failed);
            return;
        }
        if (job.last && pool->side_by_side)
            print_side_by_side(output, report.options.kib, *job.experiment, report.allocators,
                               report.allocator_count, report.kept + pool->kept_from);
        if (output->failed) {
            stop_pool(pool, unwritten);
            return;
        }
        pool->next_write++;
        pool->rows_written = 0;
        pool->notes_told = 0;
        pool->begun = false;
    }
}

constexpr size_t per_slot = 4; // output, errors, end, input

// The poll: the signals, the output while it waits, and each probe's
// descriptors as its phase needs them.  Its timeout: 1 ms while a process
// is awaited at its pause (nothing tells of a sleep in a read, so /proc is
// looked at again), else until the nearest deadline.
int wait_for_any(const Pool &pool, pollfd *ready) {
    const Report &report = *pool.report;
    ready[0] = {report.signals, POLLIN, 0};
    ready[1] = {waiting(*report.output) ? report.output->fd : -1, POLLOUT, 0};
    long long timeout = -1;
    const long long now = monotonic_ms();
    for (int at = 0; at < pool.slot_count; at++) {
        pollfd *fds = ready + 2 + static_cast<size_t>(at) * per_slot;
        const Slot &slot = pool.slots[at];
        for (size_t fd = 0; fd < per_slot; fd++)
            fds[fd] = {-1, 0, 0};
        if (slot.job < 0)
            continue;
        const Probe &running = slot.probe;
        fds[0] = {slot.phase != at_pause ? running.output : -1, POLLIN, 0};
        fds[1] = {running.errors, POLLIN, 0};
        fds[2] = {slot.phase != banners ? running.ended : -1, POLLIN, 0};
        fds[3] = {slot.phase == at_pause ? running.input : -1, 0, 0};
        const bool awaited = slot.phase != ending || slot.stop == at_end;
        const long long left = slot.phase == at_pause ? 1
                               : !awaited             ? -1
                               : slot.deadline > now  ? slot.deadline - now
                                                      : 0;
        if (left >= 0 && (timeout < 0 || left < timeout))
            timeout = left;
    }
    return poll(ready, 2 + static_cast<nfds_t>(pool.slot_count) * per_slot,
                timeout < 0 ? -1 : static_cast<int>(timeout < INT_MAX ? timeout : INT_MAX));
}

} // namespace

Ending run_pool(Report *report, int workers) {
    Pool pool{};
    pool.report = report;
    pool.side_by_side = report->options.form == table && report->allocator_count > 1;
    // What the machine has available, and a memory cgroup's limit leaves.
    pool.available = available_kib();
    const std::uint64_t in_cgroup = cgroup_room_kib("");
    if (in_cgroup < pool.available)
        pool.available = in_cgroup;
    // Each probe's processes and threads count against the user's limit.
    pool.task_room = task_room();
    if (!plan(&pool)) {
        fprintf(stderr, "memkit: no memory for the runs of the probes\n");
        stop_pool(&pool, failed);
    }
    pool.slot_count = workers < pool.job_count ? workers : pool.job_count;
    // Each probe takes descriptors_per_probe of ours, and its start three
    // more for a moment: no more at once than the limit on them leaves room
    // for, past those open now, which memkit may have been started with,
    // and 32 more kept for reading a map and the like.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        constexpr rlim_t per_probe = descriptors_per_probe;
        const rlim_t kept = 32 + static_cast<rlim_t>(open_descriptors());
        const rlim_t room = files.rlim_cur > kept ? (files.rlim_cur - kept) / per_probe : 1;
        if (room < static_cast<rlim_t>(pool.slot_count))
            pool.slot_count = static_cast<int>(room);
    }
    if (pool.slot_count < 1)
        pool.slot_count = 1;
    pool.slots = static_cast<Slot *>(calloc(static_cast<size_t>(pool.slot_count), sizeof(Slot)));
    auto *ready = static_cast<pollfd *>(
        calloc(2 + static_cast<size_t>(pool.slot_count) * per_slot, sizeof(pollfd)));
    if (pool.ending.why == finished && (pool.slots == nullptr || ready == nullptr)) {
        fprintf(stderr, "memkit: no memory for %d workers\n", pool.slot_count);
        stop_pool(&pool, failed);
    }
    for (int at = 0; pool.slots != nullptr && at < pool.slot_count; at++)
        pool.slots[at].job = -1;
    while (pool.ending.why == finished) {
        if (!pool.checked)
            check_baselines(&pool);
        if (pool.checked && pool.ending.why == finished)
            write_measured(&pool);
        if (pool.next_write == pool.job_count || pool.ending.why != finished)
            break;
        start_more(&pool);
        if (pool.failing && pool.running == 0)
            continue;
        if (wait_for_any(pool, ready) < 0 && errno != EINTR) {
            fprintf(stderr, "memkit: cannot wait for the probes: %s\n", strerror(errno));
            stop_pool(&pool, failed);
            break;
        }
        const int signal = taken_signal(report->signals);
        if (signal != 0) {
            stop_pool(&pool, by_signal, signal);
            break;
        }
        if (ready[1].revents != 0 && !write_part(report->output)) {
            stop_pool(&pool, unwritten);
            break;
        }
        for (int at = 0; at < pool.slot_count; at++)
            if (pool.slots[at].job >= 0)
                advance(&pool, &pool.slots[at], ready + 2 + static_cast<size_t>(at) * per_slot);
    }
    if (pool.slots != nullptr)
        end_all(pool);
    free(ready);
    free(pool.slots);
    for (int at = 0; at < pool.job_count; at++)
        if (pool.jobs[at].notes_file != nullptr) {
            fclose(pool.jobs[at].notes_file);
            free(pool.jobs[at].notes);
            free(pool.jobs[at].rows);
        }
    free(pool.jobs);
    return pool.ending;
}
