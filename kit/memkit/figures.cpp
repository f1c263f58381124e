#include "figures.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

bool share_of(const Row &row, Figure figure, double *share) {
    const auto page_kb = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) / 1024;
    if (row.obtained_kb < bar_least_pages * page_kb || row.figures[figure] < 0)
        return false;
    *share = static_cast<double>(row.figures[figure]) / static_cast<double>(row.obtained_kb);
    return true;
}

// "4 KiB", "1 MiB" or "1000 B"; "-" for none.
const char *block_label(std::uint64_t block, char *label, size_t label_size) {
    const auto whole = [](std::uint64_t value, std::uint64_t unit) {
        return value >= unit && value % unit == 0;
    };
    if (block == 0)
        snprintf(label, label_size, "-");
    else if (whole(block, std::uint64_t{1} << 20))
        snprintf(label, label_size, "%llu MiB", static_cast<unsigned long long>(block >> 20));
    else if (whole(block, 1024))
        snprintf(label, label_size, "%llu KiB", static_cast<unsigned long long>(block >> 10));
    else
        snprintf(label, label_size, "%llu B", static_cast<unsigned long long>(block));
    return label;
}
// The probe, and the pause and process where it has several; for an
// experiment by pause, the pause, and the process unless the probe is alone;
// for one by threads, their count and the tunables' last names and values.
void label_row(const Experiment &experiment, const Run &run, int processes, Row *row) {
    if (experiment.labels == by_threads) {
        const char *tunables = run.tunables == nullptr ? nullptr : strrchr(run.tunables, '.');
        snprintf(row->label, sizeof row->label, "%llu%s%s",
                 static_cast<unsigned long long>(run.threads), tunables != nullptr ? " " : "",
                 tunables != nullptr ? tunables + 1 : "");
        return;
    }
    const bool by_pause = experiment.labels != by_probe;
    const bool pause = by_pause || run.pause_count > 1;
    const bool process = by_pause ? strcmp(row->process, "probe") != 0 : processes > 1;
    snprintf(row->label, sizeof row->label, "%s%s%s%s%s", by_pause ? "" : run.probe,
             pause && !by_pause ? " " : "", pause ? row->pause : "", process ? " " : "",
             process ? row->process : "");
}
