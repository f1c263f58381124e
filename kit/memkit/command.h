// A command of the user's, run under one allocator and measured, its whole
// process tree, at its pauses or over time until it ends.
#ifndef KIT_MEMKIT_COMMAND_H
#define KIT_MEMKIT_COMMAND_H

#include "allocators.h"
#include "report.h"
#include "tree.h"
#include "writer.h"

#include <climits>
#include <csignal>
#include <sys/types.h>

// How a command is measured: at each of its pauses, as a probe is, or
// sampled every interval; automatic takes pauses for a program that holds
// the kit's banner, as one built with the helpers does.
enum Mode { automatic, at_pauses, over_time };

// One measure of the tree: a sample, or a pause, numbered from 1 and named
// where the program names it.
struct Sample {
    long long ms; // since the start
    int number;
    char pause[64]; // empty for a sample over time
    TreeFigures tree;
};

// What one run of the command gave: its samples, and the facts of the run.
struct CommandRun {
    const Allocator *allocator;
    Sample *samples;
    int sample_count;
    int sample_room;
    long peak[figure_count]; // of the samples, each figure's largest
    int most_processes;
    long vm_hwm_kb;        // the largest VmHWM of a process, the command's at its end
    long long wall_ms;     // from its start to its end
    long long cpu_ms;      // user and system, of the command and its descendants
    long long sampling_us; // spent reading the tree's maps
    long minor_faults, major_faults;
    int status;     // the shell's: the exit code, or 128 + the signal
    int signal;     // that ended it, or 0
    bool preloaded; // the allocator's library seen in the command's map
    bool crowded;   // a sample found as many processes as it measures at most
};

// The command as a shell finds it: a name with a slash as it is, any other
// looked for along PATH.  False, after the shell's message, with the
// shell's status in *status: 127 when there is none, 126 when it may not be
// run.
bool find_command(const char *name, char *path, int *status);

// Whether the program at path holds the kit's banner.
bool holds_banner(const char *path);

// Between samples where -i does not say: at least least_interval_ms, and a
// hundred times as long as the last sample took, so that the sampling holds
// the command's map, and a CPU, for at most about 1 % of its time (bench/).
constexpr long long least_interval_ms = 10;
constexpr long long interval_per_sample = 100;

// The descriptors of ours that a command holds while it runs: its pidfd
// and, at its pauses, our ends of its input and output; its start takes
// four for a moment.
constexpr int command_descriptors = 3;

// What a run is given: the program and its arguments, how it is measured,
// and where its standard output goes.
struct Command {
    const char *path;
    char *const *argv;
    Mode mode;
    long long interval_ms; // 0: as long as the last sample makes it
    int output_fd;
    bool file_size_signal_ignored; // SIGXFSZ, when memkit started: else its default
};

// Runs the command once with the environment given, and measures it,
// adding each sample to output as CSV or JSON do as it is taken.  Returns
// why it ended: finished once the command has ended (whatever its status),
// by_signal on an ending signal, unwritten if the output failed, failed if
// it could not be started; nothing of the command is left running.
Ending run_command(const Command &command, char *const *environment, const sigset_t *original,
                   int signals, Output *output, CommandRun *run);

#endif
