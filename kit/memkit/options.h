// memkit's command line and the folder of the probes it runs.
#ifndef KIT_MEMKIT_OPTIONS_H
#define KIT_MEMKIT_OPTIONS_H

#include "writer.h"

#include <cstdint>

struct Options {
    const char *allocators = "glibc"; // a comma-separated list, every -a's in turn
    std::uint64_t kib = 65536;
    const char *probes = nullptr; // the folder of the probes, when given
    Form form = table;
    const char *experiments = nullptr; // those chosen by name, separated by commas; null: all
    int jobs = 0;                      // probes run at once; 0: as many as the CPUs we may use
    std::uint64_t wait = 5;            // seconds that a probe has for each pause, at least
    // A command of the user's to measure in place of the experiments.
    char **command = nullptr;       // its name and arguments, ended by a null
    const char *mode = nullptr;     // "pauses" or "time"; null: as the program is built
    std::uint64_t interval = 0;     // ms between samples; 0: the default
    const char *to = nullptr;       // the file its standard output goes to; null: our errors
    bool experiments_given = false; // -s, -p, -e, -w or -j, which only the experiments take
    // The lists of repeated options, joined; freed with the process.
    char *joined_allocators = nullptr;
    char *joined_experiments = nullptr;
};

// The exit status when memkit ends here (help or a usage error), or -1.
int read_options(int argc, char **argv, Options *options);

// The folder of the probes, PATH_MAX bytes: the one given, or where they are
// installed or built beside memkit.  False after a message when there is
// none, or when one of the probes that the experiments run cannot be run.
bool probes_folder(const Options &options, char *folder);

#endif
