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
    bool glibc_tunables;           // set in the environment, where only glibc reads them
    bool file_size_signal_ignored; // SIGXFSZ, when memkit started
    Row *kept;
    int kept_count;
    bool missing;
};

// Why a report's runs stopped: all done, or cut short by an ending signal,
// a write that failed, a run that failed (after its message), or a probe
// that would refuse its size under a preloaded allocator, before anything
// was written.
enum Why { finished, by_signal, unwritten, failed, too_large };
struct Ending {
    Why why;
    int signal; // for by_signal
};

#endif
