#include "experiments.h"

#include "helpers.h"

#include <cstdio>
#include <cstring>

namespace {

template <typename T, size_t n> constexpr int count_of(const T (&/*table*/)[n]) {
    return static_cast<int>(n);
}

constexpr Pause idle[] = {{"idle", {"probe"}}};
constexpr Pause grown[] = {{"grown", {"probe"}}};

constexpr Run baseline_runs[] = {{"null", nothing, 0, idle, count_of(idle)}};

constexpr Run block_runs[] = {{"clean", in_blocks, 1024, grown, count_of(grown)},
                              {"dirty", in_blocks, 1024, grown, count_of(grown)},
                              {"clean", in_blocks, 4096, grown, count_of(grown)},
                              {"dirty", in_blocks, 4096, grown, count_of(grown)},
                              {"clean", in_blocks, 16384, grown, count_of(grown)},
                              {"dirty", in_blocks, 16384, grown, count_of(grown)},
                              {"clean", in_blocks, 131072, grown, count_of(grown)},
                              {"dirty", in_blocks, 131072, grown, count_of(grown)},
                              {"clean", in_blocks, 1048576, grown, count_of(grown)},
                              {"dirty", in_blocks, 1048576, grown, count_of(grown)}};

// The parent writes its memory, then forks; the child writes one byte every
// step bytes of the first half.
constexpr Pause forking[] = {
    {"written", {"parent"}}, {"forked", {"parent", "child"}}, {"child wrote", {"parent", "child"}}};
constexpr Run fork_runs[] = {{"forked", with_copies, 0, forking, count_of(forking), 4096},
                             {"forked", with_copies, 0, forking, count_of(forking), 1}};

constexpr Pause touching[] = {{"obtained", {"probe"}},
                              {"read all", {"probe"}},
                              {"wrote 1st half", {"probe"}},
                              {"wrote 2nd half", {"probe"}}};
constexpr Run touch_runs[] = {{"touched", whole, 0, touching, count_of(touching), 4096}};

constexpr Pause mapping[] = {
    {"private read", {"probe"}}, {"private wrote", {"probe"}}, {"shared wrote", {"probe"}, true}};
constexpr Run map_runs[] = {{"mapped", whole, 0, mapping, count_of(mapping)}};

constexpr Pause freeing_all[] = {{"freed all", {"probe"}},
                                 {"trimmed", {"probe"}, false, true},
                                 {"calloc again", {"probe"}, true}};
constexpr Pause freeing_half[] = {{"freed 1 in 2", {"probe"}},
                                  {"trimmed", {"probe"}, false, true},
                                  {"calloc again", {"probe"}, true}};
constexpr Run free_runs[] = {
    {"freed", freed_again, 1024, freeing_all, count_of(freeing_all), 1},
    {"freed", freed_again, 1024, freeing_half, count_of(freeing_half), 2},
    {"freed", freed_again, 16384, freeing_half, count_of(freeing_half), 2},
    {"freed", freed_again, 1048576, freeing_all, count_of(freeing_all), 1}};

// Every power of two from 16 B to 4 MiB, and the two sizes either side of
// glibc's mapping threshold at its start: 131049 bytes and more take a chunk
// of 128 KiB, which it maps on its own.
#define SWEPT(block)                                                                               \
    {"clean", in_blocks, block, grown, count_of(grown)}, {                                         \
        "dirty", in_blocks, block, grown, count_of(grown)                                          \
    }
constexpr Run sweep_runs[] = {
    SWEPT(16),      SWEPT(32),      SWEPT(64),     SWEPT(128),    SWEPT(256),    SWEPT(512),
    SWEPT(1024),    SWEPT(2048),    SWEPT(4096),   SWEPT(8192),   SWEPT(16384),  SWEPT(32768),
    SWEPT(65536),   SWEPT(131048),  SWEPT(131049), SWEPT(131072), SWEPT(262144), SWEPT(524288),
    SWEPT(1048576), SWEPT(2097152), SWEPT(4194304)};
#undef SWEPT

// Huge pages asked for: the huge zero page read, then a huge page for each
// first write.
constexpr Pause advising[] = {{"advised", {"probe"}},
                              {"read all", {"probe"}},
                              {"wrote 1 byte", {"probe"}},
                              {"wrote all", {"probe"}}};
constexpr Run advise_runs[] = {{"advised", whole, 0, advising, count_of(advising)}};

// The same blocks by one thread and by four, each with an arena of its own,
// and by four that the tunable has share the main arena.
constexpr Pause obtaining[] = {{"obtained", {"probe"}, false, false, true}};
constexpr Run thread_runs[] = {{"threaded", in_blocks, 1024, obtaining, count_of(obtaining), 0, 1},
                               {"threaded", in_blocks, 1024, obtaining, count_of(obtaining), 0, 4},
                               {"threaded", in_blocks, 1024, obtaining, count_of(obtaining), 0, 4,
                                "glibc.malloc.arena_max=1"}};

// Written memory given back at once and lazily, then written again.
constexpr Pause releasing[] = {{"written", {"probe"}},
                               {"dontneed 1st half", {"probe"}},
                               {"free 2nd half", {"probe"}},
                               {"rewrote 2nd half", {"probe"}},
                               {"rewrote 1st half", {"probe"}}};
constexpr Run release_runs[] = {{"released", whole, 0, releasing, count_of(releasing), 4096}};

constexpr Experiment experiments[] = {
    {"baseline",
     "null, the baseline, as it is",
     private_dirty,
     baseline_runs,
     count_of(baseline_runs),
     by_probe,
     0,
     false,
     {{size, false}, {rss, false}}},
    {"blocks",
     "clean and dirty: %llu KiB in blocks, on the heap or, from 128 KiB, as mappings of their\n"
     "own; bar: Private_Dirty",
     private_dirty, block_runs, count_of(block_runs)},
    {"sweep",
     "clean and dirty over block sizes, %llu KiB each: what is resident (Rss) and what is\n"
     "mapped (Size) of what was obtained; bar: Rss",
     rss,
     sweep_runs,
     count_of(sweep_runs),
     by_probe,
     0,
     false,
     {{rss, true}, {size, true}},
     true},
    {"copy_on_write",
     "forked: %llu KiB written, then shared with a child, which writes one byte every step\n"
     "bytes of the first half; the child's faults count from the fork; bar: Private_Dirty",
     private_dirty, fork_runs, count_of(fork_runs), by_step, column_of(anonymous)},
    {"touching",
     "touched: %llu KiB obtained; one byte every step bytes of it read, then of its first\n"
     "half written, then every byte of its second half written; bar: Rss",
     rss, touch_runs, count_of(touch_runs), by_step, column_of(anonymous)},
    {"file_mappings",
     "mapped: a file of %llu KiB mapped privately and read, then written, then mapped shared\n"
     "and written, one byte per page each time; bar: Anonymous",
     anonymous, map_runs, count_of(map_runs), by_pause, column_of(anonymous)},
    {"freeing",
     "freed: %llu KiB in written blocks, all or 1 in 2 of them freed (the first of them, so\n"
     "all of a single block), then malloc_trim(0), then as much obtained again with calloc\n"
     "and left unwritten; bar: Rss",
     rss, free_runs, count_of(free_runs), by_pause, column_of(anonymous)},
    {"huge_pages",
     "advised: %llu KiB aligned to huge pages and given MADV_HUGEPAGE; one byte per page of\n"
     "it read, then its first byte written, then one byte per page written; bar: AnonHuge",
     anon_huge_pages, advise_runs, count_of(advise_runs), by_pause, column_of(anonymous), true},
    {"arenas",
     "threaded: %llu KiB in blocks obtained and written by 1 or 4 threads, each its share,\n"
     "while all of them run; arena_max=1: glibc.malloc.arena_max=1 added to GLIBC_TUNABLES;\n"
     "Reserved: of Size, what may be neither read nor written; bar: Size",
     size,
     thread_runs,
     count_of(thread_runs),
     by_threads,
     column_of(reserved),
     false,
     {{size, true}, {reserved, false}}},
    {"lazy_free",
     "released: %llu KiB written one byte per page; its first half given back with\n"
     "MADV_DONTNEED, its second with MADV_FREE, then each written again; bar: Rss",
     rss,
     release_runs,
     count_of(release_runs),
     by_step,
     column_of(anonymous) | column_of(lazy_free),
     false,
     {{rss, false}, {lazy_free, false}}}};

} // namespace

Experiments all_experiments() {
    return {experiments, count_of(experiments)};
}

Compared compared(const Experiment &experiment, int at) {
    Compared figure = experiment.compared[at];
    if (figure.figure == figure_count)
        figure.figure = experiment.bar;
    return figure;
}

// malloc_trim, the arenas and their tunables are glibc's: the other
// allocators leave the call to glibc's own heap, and give threads memory
// their own way.
#define TRIMMED "malloc_trim is glibc's: it trims glibc's own heap and none of this allocator's"
#define ARENAS "arenas are glibc's: another allocator gives threads memory its own way"
#define UNTUNED "glibc.malloc.arena_max is glibc's: another allocator does not read it"
#define TUNED "glibc's malloc tunables in the environment do not reach this allocator"

const char *meaning_elsewhere(const Run &run, const Pause &pause) {
    if (pause.glibc_call)
        return TRIMMED;
    return run.tunables != nullptr ? UNTUNED : nullptr;
}

const char *note_for(const Run &run, const Pause &pause, bool glibc_tunables) {
    if (pause.glibc_call)
        return glibc_tunables ? TRIMMED "; " TUNED : TRIMMED;
    if (run.tunables != nullptr)
        return glibc_tunables ? UNTUNED "; " TUNED : UNTUNED;
    if (pause.threads)
        return glibc_tunables ? ARENAS "; " TUNED : ARENAS;
    return glibc_tunables ? TUNED : nullptr;
}

bool tells_more(const char *note) {
    return note != nullptr && strcmp(note, TUNED) != 0;
}

#undef TRIMMED
#undef ARENAS
#undef UNTUNED
#undef TUNED

int rows_of(const Experiment &experiment) {
    int rows = 0;
    for (int run = 0; run < experiment.run_count; run++)
        for (int pause = 0; pause < experiment.runs[run].pause_count; pause++)
            rows += processes_at(experiment.runs[run].pauses[pause]);
    return rows;
}

namespace {

// Whether the list holds the name whole, between commas.
bool lists(const char *list, const char *name) {
    const size_t length = strlen(name);
    for (const char *at = list; at != nullptr; at = strchr(at, ',')) {
        if (*at == ',')
            at++;
        if (strncmp(at, name, length) == 0 && (at[length] == ',' || at[length] == '\0'))
            return true;
    }
    return false;
}

} // namespace

bool is_chosen(const Experiment &experiment, const char *chosen) {
    return chosen == nullptr || &experiment == &experiments[0] || lists(chosen, experiment.name);
}

const char *experiment_names(char *text, size_t size) {
    size_t length = 0;
    text[0] = '\0';
    for (const Experiment &experiment : experiments) {
        const int added =
            snprintf(text + length, size - length, "%s%s", length == 0 ? "" : ",", experiment.name);
        if (added > 0 && static_cast<size_t>(added) < size - length)
            length += static_cast<size_t>(added);
    }
    return text;
}

const char *unknown_name(const char *chosen, size_t *length) {
    for (const char *at = chosen;; at++) {
        *length = strcspn(at, ",");
        bool known = false;
        for (const Experiment &experiment : experiments)
            known = known || (strlen(experiment.name) == *length &&
                              strncmp(at, experiment.name, *length) == 0);
        if (!known)
            return at;
        at += *length;
        if (*at == '\0')
            return nullptr;
    }
}

bool request_for(const char *folder, const Run &run, std::uint64_t kib, Request *request) {
    if (!join_path(request->path, folder, run.probe))
        return false;
    request->argc = 0;
    request->argv[request->argc++] = request->path;
    // The size, then the block, the threads and the step, each where the run has one.
    const std::uint64_t given[] = {run.cost != nothing ? kib : 0, run.block, run.threads, run.step};
    for (int at = 0; at < 4; at++) {
        if (given[at] == 0)
            continue;
        snprintf(request->operands[at], sizeof request->operands[at], "%llu",
                 static_cast<unsigned long long>(given[at]));
        request->argv[request->argc++] = request->operands[at];
    }
    request->argv[request->argc] = nullptr;
    // Without a block size a probe obtains its memory as one block.
    request->unit = run.block != 0 ? run.block : run.cost != nothing ? kib * 1024 : 0;
    request->total = blocks_for(kib * 1024, request->unit);
    request->tunables = run.tunables;
    return true;
}

bool affordable_runs(std::uint64_t kib, const char *chosen) {
    for (const Experiment &experiment : experiments)
        for (int at = 0; is_chosen(experiment, chosen) && at < experiment.run_count; at++) {
            const Run &run = experiment.runs[at];
            char reason[256];
            Request request;
            if (affordable(run.cost, kib, run.block, run.step != 0 ? run.step : 1, reason,
                           sizeof reason) ||
                !request_for("", run, kib, &request))
                continue;
            fprintf(stderr, "memkit: the size is too large for %s", run.probe);
            for (int operand = 1; operand < request.argc; operand++)
                fprintf(stderr, " %s", request.argv[operand]);
            fprintf(stderr, ": %s\n", reason);
            return false;
        }
    return true;
}

int processes_at(const Pause &pause) {
    int count = 0;
    while (count < max_processes && pause.processes[count] != nullptr)
        count++;
    return count;
}

bool join_path(char *path, const char *folder, const char *name) {
    const int length = snprintf(path, PATH_MAX, "%s/%s", folder, name);
    return length >= 0 && length < PATH_MAX;
}
