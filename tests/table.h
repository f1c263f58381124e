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

#endif
