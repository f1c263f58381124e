// What a report holds while it runs: where the probes are, the signals it
// watches, the allocators with each one's baseline and probes' environment,
// and the rows that the table side by side and the picture print at the end.
#ifndef KIT_MEMKIT_REPORT_H
#define KIT_MEMKIT_REPORT_H

#include "allocators.h"
#include "options.h"
#include "output.h"
#include "row.h"

#include <climits>
#include <csignal>

struct Report {
    Options options;
    char folder[PATH_MAX];
    int signals; // the descriptor that the ending signals come through
    Output *output;
    sigset_t original;
    Allocator allocators[max_allocators];
    int allocator_count;
    Row baselines[max_allocators];
    char **environments[max_allocators];
    char preloads[max_allocators][PATH_MAX + 16];
    bool glibc_tunables; // set in the environment, where only glibc reads them
    Row *kept;
    int kept_count;
    bool missing;
};

// Cuts the output short, after a message, and ends memkit by the signal, or
// with status 1 for signal 0.  Its probes must have ended first.
[[noreturn]] void end_report(int signal, Output *output);

#endif
