/*
 * Holds memkit's experiments as constant tables and answers what the rest of the program asks of
 * them. An Experiment points to its runs, each one start of a probe with its operands, and a run
 * to its pauses, each with the processes measured there; one process at one pause makes one row.
 * is_chosen picks the experiments, rows_of sizes their results, demand_of and affordable_runs
 * weigh a size before it is used, and request_for turns a run into a program's path and arguments.
 * The tables never change, so the functions share no state and write only to what the caller gives
 * them or to stderr.
 */
#include "experiments.h"

#include "helpers.h"

#include <cstdio>
#include <cstring>

namespace {

// Takes the array by reference, so its length comes from its type and a pointer does not compile.
// The counts in the tables below thus follow their lists when an entry is added.
template <typename T, size_t n> constexpr int count_of(const T (&/*table*/)[n]) {
    return static_cast<int>(n);
}

// The processes not named here are left null, which is how processes_at finds the end of the list.
constexpr Pause idle[] = {{.name = "idle", .processes = {"probe"}}};
// Shared by every clean and dirty run, of the blocks and of the sweep alike: one pause of one
// process, so one row a run.
constexpr Pause grown[] = {{.name = "grown", .processes = {"probe"}}};

// With a cost of nothing, and no block, threads or step, request_for gives this probe no operand
// at all.
constexpr Run baseline_runs[] = {
    {.probe = "null", .cost = nothing, .pauses = idle, .pause_count = count_of(idle)}};

// A clean and a dirty run of blocks of a size.
#define CLEAN_AND_DIRTY(size)                                                                      \
    {.probe = "clean",                                                                             \
     .cost = in_blocks,                                                                            \
     .block = (size),                                                                              \
     .pauses = grown,                                                                              \
     .pause_count = count_of(grown)},                                                              \
    {                                                                                              \
        .probe = "dirty", .cost = in_blocks, .block = (size), .pauses = grown,                     \
        .pause_count = count_of(grown)                                                             \
    }
// Each use of the macro is two entries, clean before dirty, so these are ten runs and ten rows.
// The operands are the size in KiB, then the block in bytes.
constexpr Run block_runs[] = {CLEAN_AND_DIRTY(1024), CLEAN_AND_DIRTY(4096), CLEAN_AND_DIRTY(16384),
                              CLEAN_AND_DIRTY(131072), CLEAN_AND_DIRTY(1048576)};

// The parent writes its memory, then forks; the child writes one byte every
// step bytes of the first half.
constexpr Pause forking[] = {{.name = "written", .processes = {"parent"}},
                             {.name = "forked", .processes = {"parent", "child"}},
                             {.name = "child wrote", .processes = {"parent", "child"}}};
// The two runs differ only in the step: one byte in every 4096, then every byte of the first half.
// With pages of 4 KiB both write to the same pages, so the child copies as many of them either
// way.
constexpr Run fork_runs[] = {{.probe = "forked",
                              .cost = with_copies,
                              .pauses = forking,
                              .pause_count = count_of(forking),
                              .step = 4096},
                             {.probe = "forked",
                              .cost = with_copies,
                              .pauses = forking,
                              .pause_count = count_of(forking),
                              .step = 1}};

// The reading comes before any writing, so that its row can show what reads alone cost; the two
// halves are then written apart, the first at the step's stride and the second in full.
constexpr Pause touching[] = {{.name = "obtained", .processes = {"probe"}},
                              {.name = "read all", .processes = {"probe"}},
                              {.name = "wrote 1st half", .processes = {"probe"}},
                              {.name = "wrote 2nd half", .processes = {"probe"}}};
// There is no block size, so request_for counts the whole size as one block, and the step directly
// follows the size among the operands.
constexpr Run touch_runs[] = {{.probe = "touched",
                               .cost = whole,
                               .pauses = touching,
                               .pause_count = count_of(touching),
                               .step = 4096}};

// Private before shared, and read before written, so that the second row differs from the first by
// the writing alone. The last one is marked obtains, as the file is mapped anew for it.
constexpr Pause mapping[] = {{.name = "private read", .processes = {"probe"}},
                             {.name = "private wrote", .processes = {"probe"}},
                             {.name = "shared wrote", .processes = {"probe"}, .obtains = true}};
// The probe is given the size and nothing else: it has no block, no threads and no step.
constexpr Run map_runs[] = {
    {.probe = "mapped", .cost = file_pages, .pauses = mapping, .pause_count = count_of(mapping)}};

// The pauses of a run that frees every block. glibc_call marks the one whose figures depend on
// malloc_trim, for which meaning_elsewhere and note_for have a text of their own.
constexpr Pause freeing_all[] = {{.name = "freed all", .processes = {"probe"}},
                                 {.name = "trimmed", .processes = {"probe"}, .glibc_call = true},
                                 {.name = "calloc again", .processes = {"probe"}, .obtains = true}};
// As freeing_all but for the first name, which says that every other block is still held.
constexpr Pause freeing_half[] = {
    {.name = "freed 1 in 2", .processes = {"probe"}},
    {.name = "trimmed", .processes = {"probe"}, .glibc_call = true},
    {.name = "calloc again", .processes = {"probe"}, .obtains = true}};
// The step is how many blocks there are to each one freed, and must agree with the list of pauses:
// 1 goes with freeing_all, 2 with freeing_half. The first run's operands are the size, 1024 and 1,
// as the absent thread count is left out. Four runs of three pauses make twelve rows.
constexpr Run free_runs[] = {{.probe = "freed",
                              .cost = freed_again,
                              .block = 1024,
                              .pauses = freeing_all,
                              .pause_count = count_of(freeing_all),
                              .step = 1},
                             {.probe = "freed",
                              .cost = freed_again,
                              .block = 1024,
                              .pauses = freeing_half,
                              .pause_count = count_of(freeing_half),
                              .step = 2},
                             {.probe = "freed",
                              .cost = freed_again,
                              .block = 16384,
                              .pauses = freeing_half,
                              .pause_count = count_of(freeing_half),
                              .step = 2},
                             {.probe = "freed",
                              .cost = freed_again,
                              .block = 1048576,
                              .pauses = freeing_all,
                              .pause_count = count_of(freeing_all),
                              .step = 1}};

// Every power of two from 16 B to 4 MiB, and the two sizes either side of
// glibc's mapping threshold at its start: 131049 bytes and more take a chunk
// of 128 KiB, which it maps on its own.
constexpr Run sweep_runs[] = {
    CLEAN_AND_DIRTY(16),      CLEAN_AND_DIRTY(32),      CLEAN_AND_DIRTY(64),
    CLEAN_AND_DIRTY(128),     CLEAN_AND_DIRTY(256),     CLEAN_AND_DIRTY(512),
    CLEAN_AND_DIRTY(1024),    CLEAN_AND_DIRTY(2048),    CLEAN_AND_DIRTY(4096),
    CLEAN_AND_DIRTY(8192),    CLEAN_AND_DIRTY(16384),   CLEAN_AND_DIRTY(32768),
    CLEAN_AND_DIRTY(65536),   CLEAN_AND_DIRTY(131048),  CLEAN_AND_DIRTY(131049),
    CLEAN_AND_DIRTY(131072),  CLEAN_AND_DIRTY(262144),  CLEAN_AND_DIRTY(524288),
    CLEAN_AND_DIRTY(1048576), CLEAN_AND_DIRTY(2097152), CLEAN_AND_DIRTY(4194304)};
#undef CLEAN_AND_DIRTY

// Huge pages asked for: the huge zero page read, then a huge page for each
// first write.
constexpr Pause advising[] = {{.name = "advised", .processes = {"probe"}},
                              {.name = "read all", .processes = {"probe"}},
                              {.name = "wrote 1 byte", .processes = {"probe"}},
                              {.name = "wrote all", .processes = {"probe"}}};
// Neither a block nor a step: the memory counts as one block, and the size is the only operand.
constexpr Run advise_runs[] = {
    {.probe = "advised", .cost = whole, .pauses = advising, .pause_count = count_of(advising)}};

// The same blocks by one thread and by four, each with an arena of its own,
// and by four that the tunable has share the main arena.
constexpr Pause obtaining[] = {{.name = "obtained", .processes = {"probe"}, .threads = true}};
// The last two runs have the same operands, the size, 1024 and 4; only the tunable tells them
// apart, and it travels in the request and not in argv. It also decides which note the row gets
// under another allocator.
constexpr Run thread_runs[] = {{.probe = "threaded",
                                .cost = in_arenas,
                                .block = 1024,
                                .pauses = obtaining,
                                .pause_count = count_of(obtaining),
                                .threads = 1},
                               {.probe = "threaded",
                                .cost = in_arenas,
                                .block = 1024,
                                .pauses = obtaining,
                                .pause_count = count_of(obtaining),
                                .threads = 4},
                               {.probe = "threaded",
                                .cost = in_arenas,
                                .block = 1024,
                                .pauses = obtaining,
                                .pause_count = count_of(obtaining),
                                .threads = 4,
                                .tunables = "glibc.malloc.arena_max=1"}};

// Written memory given back at once and lazily, then written again.
constexpr Pause releasing[] = {{.name = "written", .processes = {"probe"}},
                               {.name = "dontneed 1st half", .processes = {"probe"}},
                               {.name = "free 2nd half", .processes = {"probe"}},
                               {.name = "rewrote 2nd half", .processes = {"probe"}},
                               {.name = "rewrote 1st half", .processes = {"probe"}}};
// The halves are released in two ways at two pauses, and rewritten in the opposite order, the
// second half first, so each row changes one half only.
constexpr Run release_runs[] = {{.probe = "released",
                                 .cost = whole,
                                 .pauses = releasing,
                                 .pause_count = count_of(releasing),
                                 .step = 4096}};

// The main thread's stack grown in two halves and held once its calls have
// returned, then a thread's stack grown by half: the [stack] is counted.
constexpr Pause stacking[] = {{.name = "grew half", .processes = {"probe"}},
                              {.name = "grew all", .processes = {"probe"}},
                              {.name = "returned", .processes = {"probe"}},
                              {.name = "thread grew half", .processes = {"probe"}}};
// The stack flag goes with the on_stacks cost: this is the one experiment whose memory is the
// [stack], which its rows count.
constexpr Run stack_runs[] = {{.probe = "stacked",
                               .cost = on_stacks,
                               .pauses = stacking,
                               .pause_count = count_of(stacking),
                               .stack = true}};

// The parent writes memory shared with any child, then forks; the child
// writes one byte every step bytes of the first half, as forked's does.
constexpr Pause sharing[] = {{.name = "written", .processes = {"parent"}},
                             {.name = "forked", .processes = {"parent", "child"}},
                             {.name = "child wrote", .processes = {"parent", "child"}}};
// Has forked's pauses and its first step, so that its rows can be read against copy_on_write's:
// the same writes, to shared memory instead of private.
constexpr Run share_runs[] = {{.probe = "shared",
                               .cost = whole,
                               .pauses = sharing,
                               .pause_count = count_of(sharing),
                               .step = 4096}};

// A file read through a mapping after its pages were dropped from the page
// cache, again once they are there, and dropped again with read-ahead off.
constexpr Pause caching[] = {{.name = "read after drop", .processes = {"probe"}},
                             {.name = "read again", .processes = {"probe"}},
                             {.name = "random after drop", .processes = {"probe"}}};
// All three rows come from one process, in order: the second shows the pages already cached only
// because the first has just read them.
constexpr Run cache_runs[] = {
    {.probe = "cached", .cost = file_pages, .pauses = caching, .pause_count = count_of(caching)}};

// One byte in every span of a page table, the same bytes dense, then sparse
// again in huge pages.
constexpr Pause spreading[] = {{.name = "sparse", .processes = {"probe"}},
                               {.name = "dense", .processes = {"probe"}, .obtains = true},
                               {.name = "sparse huge", .processes = {"probe"}, .obtains = true}};
// The size sets how many bytes are written, one for every 2 MiB: 65536 KiB gives 32 of them, which
// the dense pause then puts on 32 pages next to each other.
constexpr Run spread_runs[] = {
    {.probe = "sparse", .cost = whole, .pauses = spreading, .pause_count = count_of(spreading)}};

// Address space past any machine's memory and swap, 1 TiB whatever the
// report's size, asked for three ways and never written.
constexpr Pause promising[] = {{.name = "one mapping", .processes = {"probe"}},
                               {.name = "noreserve", .processes = {"probe"}},
                               {.name = "1 GiB pieces", .processes = {"probe"}}};
// 2^30 KiB is 1 TiB. Being set, it takes the place of the report's size in kib_of, and the
// untouched cost makes request_for ask for address space instead of counting blocks.
constexpr Run promise_runs[] = {{.probe = "promised",
                                 .cost = untouched,
                                 .pauses = promising,
                                 .pause_count = count_of(promising),
                                 .kib = std::uint64_t{1} << 30}};

// The order is that of the names in experiment_names and of the walk in affordable_runs. A heading
// is a printf format that is given the size in KiB, so it may hold one %llu at most, and a percent
// sign in it would have to be doubled. A name must have no comma, as lists of names are cut at
// commas. Where compared is not set, compared() falls back on the bar's figure.
constexpr Experiment experiments[] = {
    {.name = "baseline",
     .heading = "null, the baseline, as it is",
     .runs = baseline_runs,
     .run_count = count_of(baseline_runs),
     .bar = private_dirty,
     .baseline = true,
     .compared = {{size, false}, {rss, false}},
     .charts = {{.title = "What null itself holds: the floor that every later row is less",
                 .caption = "Size, Rss and Private_Dirty of null, which obtains nothing, at its "
                            "pause; a logarithmic axis,\nso that small and large floors show "
                            "alike."}}},
    {.name = "blocks",
     .heading =
         "clean and dirty: %llu KiB in blocks, on the heap or, from 128 KiB, as mappings of their\n"
         "own",
     .runs = block_runs,
     .run_count = count_of(block_runs),
     .bar = private_dirty,
     .charts = {{.figure = {private_dirty, true},
                 .title = "Private_Dirty: where clean blocks, never written, stop costing memory",
                 .caption = "Private_Dirty as a share of %llu KiB obtained in blocks of each "
                            "size; clean: calloc, never\nwritten; dirty: every byte written."}},
     .drawn_in = "sweep"},
    {.name = "sweep",
     .heading =
         "clean and dirty over block sizes, %llu KiB each: what is resident (Rss) and what is\n"
         "mapped (Size) of what was obtained",
     .runs = sweep_runs,
     .run_count = count_of(sweep_runs),
     .bar = rss,
     .compared = {{rss, true}, {size, true}},
     .curves = true,
     .charts = {{.figure = {rss, true},
                 .title = "Resident: where clean blocks stop costing memory, and small blocks "
                          "cost more",
                 .caption = "Rss as a share of %llu KiB obtained in blocks of each size; clean: "
                            "calloc, never written;\ndirty: every byte written.  One column "
                            "per size measured; where the two agree, clean's thin\nline runs "
                            "inside dirty's band."},
                {.figure = {size, true},
                 .title = "Mapped: the address space taken beyond what was asked, at each size",
                 .caption = "Size as a share of %llu KiB obtained in blocks of each size, the "
                            "allocator's headers and\nfree room included."}},
     .threshold = 131049,
     .threshold_label = "glibc's mapping threshold: from 131049 B, a mapping each"},
    {.name = "copy_on_write",
     .heading =
         "forked: %llu KiB written, then shared with a child, which writes one byte every step\n"
         "bytes of the first half; the child's faults count from the fork",
     .runs = fork_runs,
     .run_count = count_of(fork_runs),
     .bar = private_dirty,
     .labels = by_step,
     .columns = column_of(anonymous),
     .charts = {{.figure = {private_dirty, true},
                 .title = "Private_Dirty: after fork nothing is a process's own until it writes",
                 .caption = "%llu KiB written, then forked; the child writes one byte every "
                            "step bytes of the first\nhalf.  Private_Dirty as a share of what "
                            "was obtained.",
                 .faults = minor_faults},
                {.figure = {pss, true},
                 .title = "Pss: after fork each process counts half of every page they share",
                 .caption = "The same rows: Pss, the resident pages each divided by the "
                            "times they are mapped, here once in each process."}}},
    {.name = "touching",
     .heading =
         "touched: %llu KiB obtained; one byte every step bytes of it read, then of its first\n"
         "half written, then every byte of its second half written",
     .runs = touch_runs,
     .run_count = count_of(touch_runs),
     .bar = rss,
     .labels = by_step,
     .columns = column_of(anonymous),
     .charts = {{.figure = {rss, true},
                 .title = "Rss grows only as pages are written, not as they are obtained or read",
                 .caption = "%llu KiB obtained; one byte every step bytes read, then of its "
                            "first half written,\nthen every byte of its second half.  Rss as "
                            "a share of what was obtained.",
                 .faults = minor_faults}}},
    {.name = "file_mappings",
     .heading =
         "mapped: a file of %llu KiB mapped privately and read, then written, then mapped shared\n"
         "and written, one byte per page each time",
     .runs = map_runs,
     .run_count = count_of(map_runs),
     .bar = anonymous,
     .labels = by_pause,
     .columns = column_of(anonymous),
     .charts = {{.figure = {anonymous, true},
                 .title = "Anonymous: only a private mapping that is written makes copies",
                 .caption = "A file of %llu KiB mapped privately and read, then written, then "
                            "mapped shared and written,\none byte per page each time.  "
                            "Anonymous as a share of the file.",
                 .faults = minor_faults}}},
    {.name = "freeing",
     .heading =
         "freed: %llu KiB in written blocks, all or 1 in 2 of them freed (the first of them, so\n"
         "all of a single block), then malloc_trim(0), then as much obtained again with calloc\n"
         "and left unwritten",
     .runs = free_runs,
     .run_count = count_of(free_runs),
     .bar = rss,
     .labels = by_pause,
     .columns = column_of(anonymous),
     .charts = {{.figure = {rss, true},
                 .title = "What free gives back at once, what malloc_trim does, what calloc reuses",
                 .caption = "%llu KiB in written blocks; all or 1 in 2 freed (all: of a single "
                            "block, the first), then\nmalloc_trim(0), then as much obtained "
                            "again with calloc.  Rss as a share of what was obtained."}}},
    {.name = "huge_pages",
     .heading =
         "advised: %llu KiB aligned to huge pages and given MADV_HUGEPAGE; one byte per page of\n"
         "it read, then its first byte written, then one byte per page written",
     .runs = advise_runs,
     .run_count = count_of(advise_runs),
     .bar = anon_huge_pages,
     .labels = by_pause,
     .columns = column_of(anonymous),
     .huge_pages = true,
     .charts = {{.figure = {anon_huge_pages, true},
                 .title = "AnonHugePages: one byte written takes a whole huge page",
                 .caption = "%llu KiB aligned to huge pages, given MADV_HUGEPAGE; one byte "
                            "per page read, then its\nfirst byte written, then one byte per "
                            "page.  AnonHugePages as a share of what was obtained.",
                 .faults = minor_faults}}},
    {.name = "arenas",
     .heading =
         "threaded: %llu KiB in blocks obtained and written by 1 or 4 threads, each its share,\n"
         "while all of them run; arena_max=1: glibc.malloc.arena_max=1 added to GLIBC_TUNABLES;\n"
         "Reserved: of Size, what may be neither read nor written",
     .runs = thread_runs,
     .run_count = count_of(thread_runs),
     .bar = size,
     .labels = by_threads,
     .columns = column_of(reserved),
     .compared = {{size, true}, {reserved, false}},
     .charts =
         {{.figure = {size, false},
           .part = reserved,
           .title = "Size: each thread's arena reserves 64 MiB of address space before it needs it",
           .caption = "%llu KiB in 1 KiB blocks obtained and written by 1 or 4 threads, "
                      "each its share; arena_max=1:\nglibc.malloc.arena_max=1 in "
                      "GLIBC_TUNABLES.  Lighter: Reserved, what may be neither read nor "
                      "written."}}},
    {.name = "lazy_free",
     .heading = "released: %llu KiB written one byte per page; its first half given back with\n"
                "MADV_DONTNEED, its second with MADV_FREE, then each written again",
     .runs = release_runs,
     .run_count = count_of(release_runs),
     .bar = rss,
     .labels = by_step,
     .columns = column_of(anonymous) | column_of(lazy_free),
     .compared = {{rss, false}, {lazy_free, false}},
     .charts = {{.figure = {rss, true},
                 .part = lazy_free,
                 .title = "Rss: MADV_DONTNEED gives pages back at once, MADV_FREE only lazily",
                 .caption = "%llu KiB written one byte per page; its first half given back with "
                            "MADV_DONTNEED, its second\nwith MADV_FREE, then each written again.  "
                            "Lighter: LazyFree, freed but still resident.",
                 .faults = minor_faults}}},
    {.name = "stack",
     .heading =
         "stacked: its stack grown by %llu KiB, a page at a time, in two halves, then its calls\n"
         "returned; then a thread's stack of as much grown by half; the [stack] counted;\n"
         "VmStk: the [stack]'s size; Reserved: of Size, what may be neither read nor written",
     .runs = stack_runs,
     .run_count = count_of(stack_runs),
     .bar = rss,
     .labels = by_pause,
     .columns = column_of(anonymous) | column_of(reserved) | column_of(vm_stk),
     .charts = {{.figure = {rss, true},
                 .title = "Rss: the stack grows a page at a fault and keeps its pages when calls "
                          "return",
                 .caption = "The main thread's stack grown by %llu KiB, one page at a time, then "
                            "its calls returned;\nthen a thread's stack of as much grown by half.  "
                            "Rss, the [stack] counted, as a share of the growth."}}},
    {.name = "shared_memory",
     .heading =
         "shared: %llu KiB mapped MAP_SHARED | MAP_ANONYMOUS and written, then shared with a\n"
         "child, which writes one byte every step bytes of the first half; the child's\n"
         "faults count from the fork; RssShmem, Pss_Shmem: the shared memory's Rss and Pss",
     .runs = share_runs,
     .run_count = count_of(share_runs),
     .bar = pss,
     .labels = by_step,
     .columns = column_of(anonymous) | column_of(rss_shmem) | column_of(pss_shmem),
     .charts = {{.figure = {pss, true},
                 .title = "Pss: one copy for both, whoever writes; what both map is half each's",
                 .caption = "%llu KiB mapped MAP_SHARED | MAP_ANONYMOUS and written, then forked; "
                            "the child writes one\nbyte every step bytes of the first half.  "
                            "Pss as a share of what was obtained."}}},
    {.name = "page_cache",
     .heading =
         "cached: a file of %llu KiB read through a mapping one byte per page, after its pages\n"
         "were dropped from the page cache, then again once cached, then dropped again and\n"
         "read with MADV_RANDOM; major: the faults that waited for the disk",
     .runs = cache_runs,
     .run_count = count_of(cache_runs),
     .bar = rss,
     .labels = by_pause,
     .columns = column_of(anonymous) | column_of(major_faults),
     .charts = {{.figure = {rss, true},
                 .title =
                     "Resident alike: what the faults cost differs, one read from disk or many",
                 .caption = "A file of %llu KiB read through a mapping one byte per page after "
                            "its pages were dropped,\nthen again once cached, then dropped again "
                            "and read with MADV_RANDOM.  Rss as a share of the file.",
                 .faults = major_faults}}},
    {.name = "page_tables",
     .heading =
         "sparse: %llu KiB aligned to 2 MiB, one byte every 2 MiB of it written, then as many\n"
         "bytes one a page from the start of another, then one every 2 MiB again in huge\n"
         "pages (MADV_HUGEPAGE); VmPTE: the whole process's page tables",
     .runs = spread_runs,
     .run_count = count_of(spread_runs),
     .bar = rss,
     .labels = by_pause,
     .columns = column_of(anonymous) | column_of(vm_pte),
     .huge_pages = true,
     .compared = {{rss, false}, {vm_pte, false}},
     .charts = {{.figure = {vm_pte, false},
                 .title = "VmPTE: a page table for every 2 MiB touched, however little is in it",
                 .caption = "%llu KiB aligned to 2 MiB, one byte every 2 MiB written, then as many "
                            "bytes one a page, then one\nevery 2 MiB in huge pages.  VmPTE, the "
                            "process's page tables, in KiB."}}},
    {.name = "overcommit",
     .heading =
         "promised: 1 TiB of address space asked for and never written: as one mapping, then as\n"
         "one with MAP_NORESERVE, then in mappings of 1 GiB",
     .runs = promise_runs,
     .run_count = count_of(promise_runs),
     .bar = vm_size,
     .labels = by_pause,
     .overcommits = true,
     .charts = {{.figure = {vm_size, true},
                 .title = "VmSize: the kernel grants address space past memory and swap, or not",
                 .caption = "1 TiB of address space asked for as one mapping, then one with "
                            "MAP_NORESERVE, then in\nmappings of 1 GiB, never written.  VmSize "
                            "as a share of what was asked."}}}};

// Side by side, what the sections above show that is not their bar's figure.
constexpr char compared_legend[] =
    "Side by side, each allocator's rows are less its\n"
    "own null's; each section shows the figure of its bar in kB and as a share of\n"
    "the memory obtained, unless its columns name two figures: the baseline's,\n"
    "lazy_free's and page_tables' in kB, the sweep's as shares, arenas' Size as a\n"
    "share and Reserved in kB.\n";

} // namespace

// The result points into the constant tables, so it stays valid for the whole run and is not to be
// freed.
Experiments all_experiments() {
    return {experiments, count_of(experiments), compared_legend};
}

// figure_count is no figure but marks one left unset, for which the bar's stands in: blocks
// compares Private_Dirty, its bar, while the sweep names Rss and Size itself. The copy is changed
// and not the table, and its share flag is kept. The index must be 0 or 1, as it is not checked.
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
// Macros and not constants, because the compiler joins literals that stand side by side: note_for
// gets its two-part notes without a buffer, and each lasts as long as the program.
#define ARENAS "arenas are glibc's: another allocator gives threads memory its own way"
#define UNTUNED "glibc.malloc.arena_max is glibc's: another allocator does not read it"
// tells_more compares a whole note with this text, so a note made of it alone must be exactly
// this.
#define TUNED "glibc's malloc tunables in the environment do not reach this allocator"

// Null means that the row can be compared as it is. Threads are no reason here: of the arenas'
// three runs only the last, with its tunable, gets a text, while note_for has one for each of
// them.
const char *meaning_elsewhere(const Run &run, const Pause &pause) {
    if (pause.glibc_call)
        return TRIMMED;
    return run.tunables != nullptr ? UNTUNED : nullptr;
}

// Broader than meaning_elsewhere: it also explains rows that can be compared but come about in
// another way. glibc_tunables adds that the environment's settings have no effect, after the row's
// own note or alone.
const char *note_for(const Run &run, const Pause &pause, bool glibc_tunables) {
    if (pause.glibc_call)
        return glibc_tunables ? TRIMMED "; " TUNED : TRIMMED;
    // Tested before the threads, since the arenas' last run has both: the other way round, its
    // note would speak of arenas and never of the tunable that it ignores.
    if (run.tunables != nullptr)
        return glibc_tunables ? UNTUNED "; " TUNED : UNTUNED;
    if (pause.threads)
        return glibc_tunables ? ARENAS "; " TUNED : ARENAS;
    return glibc_tunables ? TUNED : nullptr;
}

bool tells_more(const char *note) {
    // Compares the text and not the pointer, as equal literals need not share an address. ARENAS
    // joined with TUNED still tells more; TUNED alone does not, since it would be the same on
    // every row.
    return note != nullptr && strcmp(note, TUNED) != 0;
}

#undef TRIMMED
#undef ARENAS
#undef UNTUNED
#undef TUNED

// The rows under one allocator, which print_side_by_side also uses as the stride from one
// allocator's rows to the next. copy_on_write has pauses of 1, 2 and 2 processes in each of two
// runs, so 10 rows.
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
    // A null list holds no name: the loop below ends before its first step.
    const size_t length = strlen(name);
    for (const char *at = list; at != nullptr; at = strchr(at, ',')) {
        // Past the first name, at stands on the comma that strchr found; stepping over it is also
        // what lets the next search move on.
        if (*at == ',')
            at++;
        // The character after the match must end the name, so that "stack" is not found in
        // "stacked,sweep". It is read only once the name has matched, and so is never past the
        // list's end.
        if (strncmp(at, name, length) == 0 && (at[length] == ',' || at[length] == '\0'))
            return true;
    }
    return false;
}

} // namespace

// No list means every experiment. The baseline is taken even when the list leaves it out, because
// the other rows are given less what null holds.
bool is_chosen(const Experiment &experiment, const char *chosen) {
    return chosen == nullptr || experiment.baseline || lists(chosen, experiment.name);
}

// Unlike is_chosen, this holds only for a name that is written in the list: the baseline gets no
// exception, and a null list names nothing.
bool is_named(const Experiment &experiment, const char *list) {
    return lists(list, experiment.name);
}

// Joins the names with commas in the tables' order, and returns text so that the call can stand as
// an argument. The fifteen names take 134 characters and 14 commas, so 149 bytes with the end;
// size must be at least 1, since the end is written first.
const char *experiment_names(char *text, size_t size) {
    size_t length = 0;
    text[0] = '\0';
    for (const Experiment &experiment : experiments) {
        const int added =
            snprintf(text + length, size - length, "%s%s", length == 0 ? "" : ",", experiment.name);
        // snprintf returns the length it wanted, not what it wrote, so length moves only when the
        // whole name went in. It thus stays below size, and size - length cannot wrap around.
        if (added > 0 && static_cast<size_t>(added) < size - length)
            length += static_cast<size_t>(added);
    }
    return text;
}

// Returns the first unknown name, as a pointer into chosen with its length in *length, for it ends
// at a comma and not at a null; returns null if all are known. An empty name is unknown, so "" and
// a comma at the end are caught as well. chosen must not be null.
const char *unknown_name(const char *chosen, size_t *length) {
    for (const char *at = chosen;; at++) {
        *length = strcspn(at, ",");
        // The lengths are compared first, as strncmp alone would accept "stac" for "stack".
        bool known = false;
        for (const Experiment &experiment : experiments)
            known = known || (strlen(experiment.name) == *length &&
                              strncmp(at, experiment.name, *length) == 0);
        if (!known)
            return at;
        // Now on the comma or the end; the loop's own step passes the comma. In "blocks,swep" the
        // first name moves at by 6 to the comma, the next begins at 7, and it is returned with a
        // length of 4.
        at += *length;
        if (*at == '\0')
            return nullptr;
    }
}

// Fills the request for one run of a probe in folder. Its argv points into the request's own path
// and operands, so a plain copy would still point to the first one: fill it where it will be used.
// False if the path does not fit, with the rest left unfilled.
bool request_for(const char *folder, const Run &run, std::uint64_t kib, Request *request) {
    if (!join_path(request->path, folder, run.probe))
        return false;
    request->argc = 0;
    request->argv[request->argc++] = request->path;
    // The size, then the block, the threads and the step, each where the run has one.
    kib = kib_of(run, kib);
    // Always in this order, and a zero is left out, not passed: a probe knows its operands by
    // place. threaded gets the size, 1024 and 4; forked, with no block or threads, gets the size
    // and then its step of 4096.
    const std::uint64_t given[] = {run.cost != nothing ? kib : 0, run.block, run.threads, run.step};
    for (int at = 0; at < 4; at++) {
        if (given[at] == 0)
            continue;
        snprintf(request->operands[at], sizeof request->operands[at], "%llu",
                 static_cast<unsigned long long>(given[at]));
        request->argv[request->argc++] = request->operands[at];
    }
    // A null ends the list, as the exec functions need. With the path and four operands argv must
    // have room for six pointers.
    request->argv[request->argc] = nullptr;
    // Without a block size a probe obtains its memory as one block; what is
    // never written is no block.
    request->unit = run.block != 0                                 ? run.block
                    : run.cost != nothing && run.cost != untouched ? kib * 1024
                                                                   : 0;
    // From here kib is the run's own size where it has one. For 65536 KiB in blocks of 1024 bytes
    // this passes 67108864 and 1024; for touched it passes 67108864 twice, one block; for null and
    // promised the unit is 0.
    request->total = blocks_for(kib * 1024, request->unit);
    request->tunables = run.tunables;
    // Set only for the run that never writes its memory: 2^30 for promised, 0 for every other.
    request->space_kb = run.cost == untouched ? kib : 0;
    return true;
}

// 0 means that the run takes the report's size. request_for and demand_of both go through here, so
// what is weighed beforehand is the size that the probe is then given.
std::uint64_t kib_of(const Run &run, std::uint64_t kib) {
    return run.kib != 0 ? run.kib : kib;
}

// A step that is not set counts as 1 in the demand, though request_for leaves it out of the
// operands altogether.
Demand demand_of(const Run &run, std::uint64_t kib) {
    return {run.cost, kib_of(run, kib), run.block, run.step != 0 ? run.step : 1, run.threads};
}

// Begins at 1, as argv[0] is the whole path and the probe's bare name is already printed. No
// newline: the caller ends the line with its reason, as affordable_runs does.
void tell_too_large(const Run &run, const Request &request) {
    fprintf(stderr, "memkit: the size is too large for %s", run.probe);
    for (int operand = 1; operand < request.argc; operand++)
        fprintf(stderr, " %s", request.argv[operand]);
}

// Weighs every run of the chosen experiments before any is started, and stops at the first that is
// too large, having told why on stderr. The experiment that overcommits is passed over where
// may_overcommit refuses it, so its 1 TiB does not fail the whole report; that reason, in why, is
// not shown here.
bool affordable_runs(std::uint64_t kib, const char *chosen) {
    char why[128];
    for (const Experiment &experiment : experiments)
        for (int at = 0; is_chosen(experiment, chosen) && at < experiment.run_count &&
                         (!experiment.overcommits || may_overcommit(why, sizeof why));
             at++) {
            const Run &run = experiment.runs[at];
            char reason[320];
            Request request;
            // The request is built only for a run that cannot be afforded, to name its operands in
            // the message, and is never started; that is why the folder can be empty. The path is
            // then a slash and a short probe name, so joining it does not fail.
            if (affordable(demand_of(run, kib), 0, reason, sizeof reason) ||
                !request_for("", run, kib, &request))
                continue;
            tell_too_large(run, request);
            fprintf(stderr, ": %s\n", reason);
            return false;
        }
    return true;
}

// The names are packed from the front: the count ends at the first null, or at max_processes when
// the array is full, a bound that is tested first so that nothing past the array is read. A pause
// with "parent" and "child" gives 2.
int processes_at(const Pause &pause) {
    int count = 0;
    while (count < max_processes && pause.processes[count] != nullptr)
        count++;
    return count;
}

// path must have room for PATH_MAX bytes, whatever the caller's array is. snprintf returns the
// length without the final null, so a length of PATH_MAX already means that the last character was
// cut; path then holds the shortened text and must not be used.
bool join_path(char *path, const char *folder, const char *name) {
    const int length = snprintf(path, PATH_MAX, "%s/%s", folder, name);
    return length >= 0 && length < PATH_MAX;
}
