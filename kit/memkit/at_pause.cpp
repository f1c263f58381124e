/*
 * Turns one pause of a probe into rows of figures. A run starts from first_row(), and take_pause()
 * then fills that same row at each pause in order, copying it out once per process, so counts set
 * at one pause stay for later ones. less_baseline() works afterwards on those copies, and undoes
 * for the baseline the same stack addition that take_pause() made.
 */
#include "at_pause.h"

#include "figures.h"
#include "smaps.h"

#include <cstdio>
#include <cstring>

namespace {

// A map that cannot be opened counts as not preloaded, so a process already gone fails the run
// too.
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

} // namespace

Row first_row(const Taking &taking) {
    const Run &run = *taking.run;
    Row row{taking.experiment->name, run.probe, run.block, nullptr, nullptr, {}, {}, 0, 0};
    row.step = run.step;
    row.threads = run.threads;
    row.tunables = run.tunables;
    row.allocator = taking.allocator->name;
    return row;
}

bool take_pause(const Taking &taking, int pause, const pid_t *pids, int count, Errors *told,
                Row *row, Measured *rows, bool *missing, FILE *notes) {
    const Run &run = *taking.run;
    const Request &request = *taking.request;
    const Allocator &under = *taking.allocator;
    const Pause &at = run.pauses[pause];
    // A count is told before the pause it belongs to.
    const std::uint64_t counted = take_missing(told);
    // Other pauses keep the counts already in row; what was told before them is taken but not
    // used.
    if (pause == 0 || at.obtains) {
        const std::uint64_t total = request.total;
        // The cap keeps the unsigned subtraction below from wrapping: 1003 told of 1000 gives 1000
        // missing and 0 obtained.
        row->missing = counted < total ? counted : total;
        row->obtained = total - row->missing;
        // What is never written is a share of the address space asked for.
        row->obtained_kb =
            request.space_kb != 0 ? request.space_kb : row->obtained * request.unit / 1024;
        if (row->missing != 0) {
            fprintf(notes, "memkit: %s", run.probe);
            for (int operand = 1; operand < request.argc; operand++)
                fprintf(notes, " %s", request.argv[operand]);
            fprintf(notes, ": %llu of %llu blocks could not be obtained\n",
                    static_cast<unsigned long long>(row->missing),
                    static_cast<unsigned long long>(total));
            *missing = true;
        }
    }
    const bool elsewhere = under.library[0] != '\0';
    // Rows labelled by an allocator that is not there would be glibc's.
    if (pause == 0 && elsewhere && !preloaded(pids[0], under)) {
        fprintf(notes, "memkit: %s did not preload %s\n", request.path, under.library);
        pass_on(*told, request.path, notes);
        return false;
    }
    row->pause = at.name;
    row->note = elsewhere ? note_for(run, at, taking.glibc_tunables) : nullptr;
    row->no_bar = elsewhere && meaning_elsewhere(run, at) != nullptr;
    for (int process = 0; process < count; process++) {
        row->process = at.processes[process];
        label_row(*taking.experiment, run, count, row);
        if (!measure(pids[process], row->figures, row->stack)) {
            fprintf(notes, "memkit: cannot read the map of %s, process %d\n", request.path,
                    pids[process]);
            // Rows of the processes before this one are already stored, though the run fails.
            return false;
        }
        row->stack_counted = run.stack;
        // Only figures from smaps gain the stack's share. The sum needs figures that measure() has
        // just set, as row is reused for the next process.
        for (int figure = 0; run.stack && figure < figure_count; figure++)
            if (figure_table[figure].source == smaps_field)
                row->figures[figure] += row->stack[figure];
        // Stored by value, so the next turn may overwrite row; process 0 is the probe's own.
        rows[process] = {*row, process};
    }
    return true;
}

void less_baseline(const Measured &measured, const Row &baseline, Row *row) {
    *row = measured.row;
    for (int figure = 0; figure < figure_count; figure++) {
        // Another process's faults count from its start, not ours.
        if (figure_table[figure].source != stat_field || measured.process == 0)
            row->figures[figure] -= baseline.figures[figure];
        // Say 500 plus a stack of 140 was stored as 640: a baseline of 300 with a stack of 130
        // leaves 210.
        if (row->stack_counted && figure_table[figure].source == smaps_field)
            row->figures[figure] -= baseline.stack[figure];
    }
}
