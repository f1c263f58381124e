/*
 * Flattens the experiment table from all_experiments() into names and row counts that tests can
 * compare with a report; names_in_table builds on rows_in_table, so both keep the table's order.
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
    for (const auto &[name, rows] : rows_in_table())
        names += (names.empty() ? "" : ",") + name;
    return names;
}

bool needs_huge_pages(const std::string &experiment) {
    const Experiments experiments = all_experiments();
    for (int at = 0; at < experiments.count; at++)
        if (experiment == experiments.first[at].name)
            return experiments.first[at].huge_pages;
    // An unknown name gives false too, the same answer as a listed experiment without huge_pages.
    return false;
}
