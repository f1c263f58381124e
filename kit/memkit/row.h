// What memkit measures of a process at a pause, and the row it prints.
#ifndef KIT_MEMKIT_ROW_H
#define KIT_MEMKIT_ROW_H

#include <cstdint>

// What memkit measures of each process: the smaps fields summed over the
// memory that a probe adds to its process (the [heap], the anonymous
// mappings and the files that it maps but does not run, and the [stack]
// where a run asks), and of those the Size of the ones that may be neither
// read nor written, the address space reserved; then fields of the whole
// process.
enum Figure {
    size,
    rss,
    pss,
    shared_clean,
    shared_dirty,
    private_clean,
    private_dirty,
    anonymous,
    anon_huge_pages,
    lazy_free,
    reserved,
    vm_size,
    minor_faults,
    major_faults,
    vm_pte,
    rss_shmem,
    pss_shmem,
    vm_stk,
    figure_count
};

// Where a figure is read: a field of /proc/PID/smaps by its name, summed; the
// Size of the inaccessible mappings among those; a "NAME:" line of
// /proc/PID/status, or of /proc/PID/smaps_rollup, which alone has the Pss of
// shared memory; or a count of faults, a field of /proc/PID/stat, which a
// child starts again from 0 at its fork.
enum Source { smaps_field, smaps_inaccessible, status_line, rollup_line, stat_field };

// A figure's name, as its source, CSV and JSON name it; its heading in the
// table; where it is read; its unit; and for a field of stat, its place,
// counted from 1.
struct FigureOf {
    const char *name;
    const char *heading;
    Source source;
    const char *unit;
    int field = 0;
};
constexpr FigureOf figure_table[figure_count] = {
    {"Size", "Size", smaps_field, "kB"},
    {"Rss", "Rss", smaps_field, "kB"},
    {"Pss", "Pss", smaps_field, "kB"},
    {"Shared_Clean", "Shared_Clean", smaps_field, "kB"},
    {"Shared_Dirty", "Shared_Dirty", smaps_field, "kB"},
    {"Private_Clean", "Private_Clean", smaps_field, "kB"},
    {"Private_Dirty", "Private_Dirty", smaps_field, "kB"},
    {"Anonymous", "Anonymous", smaps_field, "kB"},
    {"AnonHugePages", "AnonHuge", smaps_field, "kB"},
    {"LazyFree", "LazyFree", smaps_field, "kB"},
    {"Reserved", "Reserved", smaps_inaccessible, "kB"},
    {"VmSize", "VmSize", status_line, "kB"},
    {"minor_faults", "faults", stat_field, "faults", 10},
    {"major_faults", "major", stat_field, "faults", 12},
    {"VmPTE", "VmPTE", status_line, "kB"},
    {"RssShmem", "RssShmem", status_line, "kB"},
    {"Pss_Shmem", "Pss_Shmem", rollup_line, "kB"},
    {"VmStk", "VmStk", status_line, "kB"}};

struct Row {
    const char *experiment;
    const char *probe;
    std::uint64_t block; // bytes; 0 for a probe that takes no operands
    const char *pause;   // which of the probe's pauses
    const char *process; // which of the processes that paused there
    char label[32];      // the table's: the probe, and the pause and process where it has several
    long figures[figure_count];
    std::uint64_t obtained; // blocks
    std::uint64_t missing;
    std::uint64_t step = 0;          // bytes; 0 for a probe not given one
    std::uint64_t obtained_kb = 0;   // what the bar is a share of
    std::uint64_t threads = 0;       // that obtain the memory; 0 for a probe not given them
    const char *tunables = nullptr;  // added to GLIBC_TUNABLES for the run, if any
    const char *allocator = nullptr; // the allocator's name: glibc, or what was preloaded
    const char *note = nullptr;      // what the row means under this allocator, if not the same
    bool no_bar = false;             // its figures are no share to compare with glibc's
    // The smaps fields of the [stack] alone, which figures holds too where
    // the run counts it: the baseline's are taken off such a row as well.
    long stack[figure_count] = {};
    bool stack_counted = false;
};

#endif
