// What memkit measures of a process at a pause, and the row it prints.
#ifndef KIT_MEMKIT_ROW_H
#define KIT_MEMKIT_ROW_H

#include <cstdint>

// The smaps fields, in kB, summed over the memory that a probe adds to its
// process: the [heap], the anonymous mappings and the files that it maps but
// does not run; and of those the Size of the ones that may be neither read
// nor written, the address space reserved.  Then the whole process's VmSize
// in kB and its minor faults.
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
    figure_count
};
constexpr int smaps_fields = reserved; // the figures up to here are smaps fields by name
constexpr int smaps_figures = vm_size; // the figures up to here come from smaps
// As smaps names them, and as CSV and JSON do.
constexpr const char *figure_names[figure_count] = {
    "Size",          "Rss",           "Pss",         "Shared_Clean",  "Shared_Dirty",
    "Private_Clean", "Private_Dirty", "Anonymous",   "AnonHugePages", "LazyFree",
    "Reserved",      "VmSize",        "minor_faults"};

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
};

#endif
