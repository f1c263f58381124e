// memkit's reader of /proc in-process, on text that holds every kind of
// mapping a probe's process has.
#include "smaps.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace {

// A mapping's head line, whether its memory is the probe's, whether of that
// it is reserved: neither to be read nor written, and whether it is the
// [stack], summed apart.
struct Mapping {
    const char *head;
    bool the_probes;
    bool reserved = false;
    bool the_stack = false;
};

const Mapping mappings[] = {
    // The program: its data is not the probe's either, though it cannot be run.
    {"55d4c0a00000-55d4c0a01000 r--p 00000000 fe:01 1000 /usr/libexec/runbound/clean", false},
    {"55d4c0a01000-55d4c0a02000 r-xp 00001000 fe:01 1000 /usr/libexec/runbound/clean", false},
    {"55d4c0a03000-55d4c0a04000 rw-p 00003000 fe:01 1000 /usr/libexec/runbound/clean", false},
    {"55d4c1000000-55d4c1021000 rw-p 00000000 00:00 0                          [heap]", true},
    {"7f0000000000-7f0000100000 rw-p 00000000 00:00 0 ", true},
    {"7f0000100000-7f0000200000 rw-p 00000000 00:00 0                          [anon:glibc]", true},
    // The rest of an arena's heap, and a thread's stack below its guard page.
    {"7f0000600000-7f0004000000 ---p 00000000 00:00 0 ", true, true},
    {"7f0004000000-7f0004001000 ---p 00000000 00:00 0 ", true, true},
    {"7f0004001000-7f0004011000 rw-p 00000000 00:00 0 ", true},
    // The library's areas of one inode: the first, read-only, comes before the
    // one that runs.
    {"7f0000200000-7f0000228000 r--p 00000000 fe:01 2000 /usr/lib/x86_64-linux-gnu/libc.so.6",
     false},
    {"7f0000228000-7f00003bd000 r-xp 00028000 fe:01 2000 /usr/lib/x86_64-linux-gnu/libc.so.6",
     false},
    // A gap in the library that may not be used is the library's, not reserved by the probe.
    {"7f00003bd000-7f00003be000 ---p 001bd000 fe:01 2000 /usr/lib/x86_64-linux-gnu/libc.so.6",
     false},
    // A file that the probe maps and that has no name any more.
    {"7f0000400000-7f0000500000 rw-s 00000000 fe:01 3000 /var/tmp/#3000 (deleted)", true},
    // A file of the same inode number on another device is another file.
    {"7f0000500000-7f0000501000 r--p 00000000 fe:02 2000 /srv/data", true},
    {"7ffc00000000-7ffc00021000 rw-p 00000000 00:00 0                          [stack]", false,
     false, true},
    {"7ffc00100000-7ffc00104000 r--p 00000000 00:00 0                          [vvar]", false},
    {"7ffc00104000-7ffc00106000 r-xp 00000000 00:00 0                          [vdso]", false}};

// The fields of each mapping as smaps gives them, those that look like the
// figures' names among them.
const char *const fields[] = {
    "Size",          "KernelPageSize", "MMUPageSize",     "Rss",           "Pss",
    "Pss_Dirty",     "Shared_Clean",   "Shared_Dirty",    "Private_Clean", "Private_Dirty",
    "Referenced",    "Anonymous",      "LazyFree",        "AnonHugePages", "ShmemPmdMapped",
    "FilePmdMapped", "Shared_Hugetlb", "Private_Hugetlb", "Swap",          "SwapPss",
    "Locked"};

// Each mapping's figures tell it apart: field f of mapping m is (f + 1) << m.
long value_of(size_t field, size_t mapping) {
    return static_cast<long>((field + 1) << mapping);
}

std::string smaps_text() {
    std::string text;
    for (size_t mapping = 0; mapping < std::size(mappings); mapping++) {
        text += std::string(mappings[mapping].head) + "\n";
        for (size_t field = 0; field < std::size(fields); field++)
            text += std::string(fields[field]) + ":" +
                    std::string(16 - strlen(fields[field]), ' ') +
                    std::to_string(value_of(field, mapping)) + " kB\n";
        text += "THPeligible:    0\nVmFlags: rd wr mr mw me ac sd\n";
    }
    return text;
}

// maps holds the head lines alone.
std::string maps_text() {
    std::string text;
    for (const Mapping &mapping : mappings)
        text += std::string(mapping.head) + "\n";
    return text;
}

FILE *reading(std::string &text) {
    return fmemopen(text.data(), text.size(), "r");
}

TEST(Smaps, SumsTheFiguresOfTheProbesMappingsAlone) {
    std::string maps = maps_text(), smaps = smaps_text();
    FILE *maps_file = reading(maps), *smaps_file = reading(smaps);
    ASSERT_NE(maps_file, nullptr);
    ASSERT_NE(smaps_file, nullptr);
    long figures[figure_count] = {}, stack[figure_count] = {};
    ASSERT_TRUE(sum_smaps(maps_file, smaps_file, figures, stack));
    fclose(maps_file);
    fclose(smaps_file);
    for (int figure = 0; figure < figure_count; figure++) {
        if (figure_table[figure].source != smaps_field)
            continue;
        SCOPED_TRACE(figure_table[figure].name);
        size_t field = 0;
        while (field < std::size(fields) && strcmp(fields[field], figure_table[figure].name) != 0)
            field++;
        ASSERT_LT(field, std::size(fields));
        long expected = 0, expected_stack = 0;
        std::string counted;
        for (size_t mapping = 0; mapping < std::size(mappings); mapping++) {
            if (mappings[mapping].the_probes) {
                expected += value_of(field, mapping);
                counted += std::string("\n  ") + mappings[mapping].head;
            }
            if (mappings[mapping].the_stack)
                expected_stack += value_of(field, mapping);
        }
        // The sum's bits say which mappings were counted.
        EXPECT_EQ(figures[figure], expected)
            << "counted " << std::hex << figures[figure] / static_cast<long>(field + 1)
            << ", which should be" << counted;
        EXPECT_EQ(stack[figure], expected_stack)
            << "counted " << std::hex << stack[figure] / static_cast<long>(field + 1)
            << " as the stack";
    }
    EXPECT_EQ(stack[reserved], 0);
    // Reserved: the Size, field 0, of the probe's mappings that may not be used.
    long expected = 0;
    for (size_t mapping = 0; mapping < std::size(mappings); mapping++)
        if (mappings[mapping].the_probes && mappings[mapping].reserved)
            expected += value_of(0, mapping);
    EXPECT_EQ(figures[reserved], expected) << "counted " << std::hex << figures[reserved];
}

TEST(Smaps, StatusAndStatFields) {
    std::string status =
        "Name:\tclean\nVmPeak:\t   70000 kB\nVmSize:\t   68000 kB\nVmRSS:\t 1644 kB\n";
    FILE *file = reading(status);
    EXPECT_EQ(status_field(file, "VmSize:"), 68000);
    fclose(file);
    status = "Name:\tclean\n";
    file = reading(status);
    EXPECT_EQ(status_field(file, "VmSize:"), -1);
    fclose(file);
    // The command name may hold spaces and parentheses; the minor faults are
    // field 10, the major ones field 12.
    std::string stat = "4242 (a) b (c)) S 1 4242 4242 0 -1 4194304 83 5 7 0 1 2 0 0 20 0 1 0\n";
    for (const auto &[place, value] : {std::pair{4, 1L}, {10, 83L}, {12, 7L}}) {
        file = reading(stat);
        EXPECT_EQ(stat_field_of(file, place), value) << "field " << place;
        fclose(file);
    }
    for (const auto &[text, place] : {std::pair{"4242 (cut", 10}, {"4242 (a) S 1 2\n", 12}}) {
        stat = text;
        file = reading(stat);
        EXPECT_EQ(stat_field_of(file, place), -1) << text;
        fclose(file);
    }
}

} // namespace
