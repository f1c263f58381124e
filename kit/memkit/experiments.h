// The experiments that memkit runs: which probes, with what, and where each
// pauses.  A run of a probe becomes a request: the command line it is given
// and the blocks it is asked for.
#ifndef KIT_MEMKIT_EXPERIMENTS_H
#define KIT_MEMKIT_EXPERIMENTS_H

#include "probe.h"
#include "row.h"

#include <climits>
#include <cstdint>

// A pause of a probe, and the processes that pause there at once, the probe's
// own first.  Each of them prints a banner and then takes one byte of its
// input, all of which are written at once: processes that pause together must
// read their input unbuffered, or one read could take the others' bytes.
constexpr int max_processes = 4;
struct Pause {
    const char *name;
    const char *processes[max_processes]; // null after the last
    bool obtains = false;    // the probe obtains memory anew before it, as before the first
    bool glibc_call = false; // it follows a call that only glibc's allocator answers
    bool threads = false;    // what it shows of threads' memory is glibc's arenas
};

// One run of a probe: its program, what it costs, the block size that it is
// given after the size in KiB (0: none), and its pauses in order.  A probe
// that costs nothing is given no size; one that obtains its memory whole is
// given the size alone: the report's, or the run's own where it has one.  A
// count of threads, or a step in bytes, comes after the size and the block,
// if any.  Tunables are added to the probe's GLIBC_TUNABLES, after any it
// inherits.  Its rows count the [stack] among what the probe added where it
// asks, and less null's [stack] then.
struct Run {
    const char *probe;
    Cost cost;
    std::uint64_t block = 0;
    const Pause *pauses = nullptr;
    int pause_count = 0;
    std::uint64_t step = 0;
    std::uint64_t threads = 0;
    const char *tunables = nullptr;
    std::uint64_t kib = 0;
    bool stack = false;
};

// The size in KiB that a run is given where the report's is kib.
std::uint64_t kib_of(const Run &run, std::uint64_t kib);

// What the table's first two columns show: the block and the probe; the
// block and the pause, with the process when it is not the probe alone; the
// step and the pause so; or the block and the threads, with the tunables.
enum Labels { by_probe, by_pause, by_step, by_threads };

// The figures that the table shows only where an experiment asks for them.
constexpr unsigned column_of(Figure figure) {
    return 1u << figure;
}

// A figure that the allocators are compared by, in kB or as a share of the
// memory obtained.
struct Compared {
    Figure figure;
    bool share;
};

// A chart of the picture: the figure that its bars or curves show, a part of
// it drawn lighter within each bar (figure_count: none), a title of one line
// that says what to look at, a caption under it that says how it was
// measured (%llu: the size in KiB), and the faults, minor or major, that
// each bar says as well, as the table has them (figure_count: none).
struct Chart {
    Compared figure = {figure_count, false};
    Figure part = figure_count;
    const char *title = nullptr;
    const char *caption = nullptr;
    Figure faults = figure_count;
};

// The rows of an experiment carry its name.  The table shows them under its
// heading (%llu: the size in KiB; the table adds the bar's figure) with a
// bar: one figure as a share of the memory obtained.  Side by side, each
// allocator shows the figures compared: the bar's in kB and as a share
// unless the experiment names others.  The baseline, which runs first and
// always, is one row, null's, that every later row is less.  The picture
// draws the experiment's charts, a bar for each row and allocator, or for
// curves over block sizes a panel for each allocator with a curve for each
// probe; the baseline's one chart shows its figures compared and its bar's.
struct Experiment {
    const char *name;
    const char *heading;
    const Run *runs;
    int run_count;
    Figure bar;
    Labels labels = by_probe;
    unsigned columns = 0;     // column_of() each figure shown beyond the table's own
    bool baseline = false;    // the experiment that every later row is less
    bool huge_pages = false;  // left out where this process may not have huge pages
    bool overcommits = false; // left out where the kernel may grant it no more than memory
    Compared compared[2] = {{figure_count, false}, {figure_count, true}};
    bool curves = false; // pictured over block sizes, not as bars
    Chart charts[2] = {};
    const char *drawn_in = nullptr; // the experiment whose charts show these rows too, if it ran
    std::uint64_t threshold = 0;    // a block size that the curves mark, from which on...
    const char *threshold_label = nullptr; // ...this holds
};

// What the experiment compares, in order: the bar's figure where it names none.
Compared compared(const Experiment &experiment, int at);

// What a row of a run's pause means under another allocator than glibc's,
// when it is no figure to compare with glibc's; null when it is one.
const char *meaning_elsewhere(const Run &run, const Pause &pause);
// The note of a row under another allocator than glibc's: that meaning, or
// what else differs, and whether glibc's tunables, which do not reach the
// other allocators, are set in the environment; null for none.
const char *note_for(const Run &run, const Pause &pause, bool glibc_tunables);
// Whether a note tells more of its row than that glibc's tunables are set,
// which the report says once at its start.
bool tells_more(const char *note);

// The rows an experiment gives under one allocator.
int rows_of(const Experiment &experiment);

// Every experiment, in the order they run, the baseline first; and what the
// table's legend says of the figures that they compare side by side.
struct Experiments {
    const Experiment *first;
    int count;
    const char *compared_legend;
};
Experiments all_experiments();

// Whether the experiment is among those chosen, a list of names separated by
// commas; all of them when the list is null.  The baseline always is.
bool is_chosen(const Experiment &experiment, const char *chosen);
// Whether such a list names the experiment itself.
bool is_named(const Experiment &experiment, const char *list);
// The experiments' names, separated by commas, in text.
const char *experiment_names(char *text, size_t size);
// The first name in the list that names no experiment; null if there is none.
const char *unknown_name(const char *chosen, size_t *length);

// What a run asks of its probe: the program's path and command line, and the
// blocks it is to obtain of unit bytes each.
struct Request {
    char path[PATH_MAX];
    char operands[4][24];
    char *argv[6]; // null after the last
    int argc;
    std::uint64_t unit;     // bytes a block; 0 for a probe that obtains nothing
    std::uint64_t total;    // blocks
    const char *tunables;   // the run's, or null
    std::uint64_t space_kb; // address space asked for and never written, of which no block is
};

// False when the probe's path would be longer than PATH_MAX.
bool request_for(const char *folder, const Run &run, std::uint64_t kib, Request *request);

// What the run asks of its probe, as the probe refuses sizes by.
Demand demand_of(const Run &run, std::uint64_t kib);

// "memkit: the size is too large for PROBE OPERANDS" on standard error,
// without the reason that follows and the line's end.
void tell_too_large(const Run &run, const Request &request);

// False, after a message, when a probe would refuse the size for one of its
// runs: what they would cost is more than the machine's memory and swap.
bool affordable_runs(std::uint64_t kib, const char *chosen);

// The processes that pause at a pause.
int processes_at(const Pause &pause);

// folder/name in path, PATH_MAX bytes; false if it is longer.
bool join_path(char *path, const char *folder, const char *name);

#endif
