// memkit's table of experiments, as the tests that run memkit read it: what
// the report should hold follows from it.
#ifndef TESTS_TABLE_H
#define TESTS_TABLE_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// Each experiment's name and the rows it gives under one allocator, in the
// order they run, the baseline first.
std::vector<std::pair<std::string, size_t>> rows_in_table();

// The experiments' names in order, separated by commas.
std::string names_in_table();

// Whether the experiment is left out where the probes may have no huge pages.
bool needs_huge_pages(const std::string &experiment);

// Whether it is left out where the kernel may grant no more than memory, and
// why that is so here; empty where it is not.
bool needs_overcommit(const std::string &experiment);
std::string no_overcommit();

// The KiB that the experiment's first run asks for where the report's size
// is kib, and whether it asks for address space alone, never written.
unsigned long long asked_kib(const std::string &experiment, unsigned long long kib);
bool untouched_space(const std::string &experiment);

#endif
