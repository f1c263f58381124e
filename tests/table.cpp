/*
 * Answers questions about the experiments by reading all_experiments() afresh on each call, so
 * nothing is cached here. Lookups by name compare exactly and take the first match; an unknown
 * name gives a neutral answer, not an error. Only no_overcommit leaves the table aside and asks
 * may_overcommit.
 */
#include "table.h"

#include "experiments.h"

std::vector<std::pair<std::string, size_t>> rows_in_table() {
    std::vector<std::pair<std::string, size_t>> rows;
    const Experiments experiments = all_experiments();
    rows.reserve(static_cast<size_t>(experiments.count));
    for (int at = 0; at < experiments.count; at++)
        rows.emplace_back(experiments.first[at].name,
                          static_cast<size_t>(rows_of(experiments.first[at])));
    return rows;
}

std::string names_in_table() {
    std::string names;
    // The separator goes before a name once the string holds something, so names a and b give
    // "a,b" with no trailing comma.
    for (const auto &[name, rows] : rows_in_table())
        names += (names.empty() ? "" : ",") + name;
    return names;
}

namespace {

// The table lives as long as the program.
const Experiment *named(const std::string &experiment) {
    const Experiment *first = all_experiments().first;
    const int count = all_experiments().count;
    for (const Experiment *at = first; at < first + count; at++)
        if (experiment == at->name)
            return at;
    // Callers must test for null before they dereference.
    return nullptr;
}

} // namespace

bool needs_overcommit(const std::string &experiment) {
    const Experiment *found = named(experiment);
    return found != nullptr && found->overcommits;
}

std::string no_overcommit() {
    char why[128];
    // The text is copied into the returned string before the local buffer goes away.
    return may_overcommit(why, sizeof why) ? "" : why;
}

unsigned long long asked_kib(const std::string &experiment, unsigned long long kib) {
    const Experiment *found = named(experiment);
    // An unknown name hands kib back unchanged; otherwise only the first run counts.
    return found == nullptr ? kib : kib_of(found->runs[0], kib);
}

bool untouched_space(const std::string &experiment) {
    const Experiment *found = named(experiment);
    return found != nullptr && found->runs[0].cost == untouched;
}

bool needs_huge_pages(const std::string &experiment) {
    const Experiments experiments = all_experiments();
    for (int at = 0; at < experiments.count; at++)
        if (experiment == experiments.first[at].name)
            return experiments.first[at].huge_pages;
    return false;
}
