// What memkit prints of a command's runs: every sample as CSV or JSON as it
// is taken, each run's facts in JSON, and the table, the runs side by side.
#ifndef KIT_MEMKIT_COMMAND_OUTPUT_H
#define KIT_MEMKIT_COMMAND_OUTPUT_H

#include "command.h"
#include "writer.h"

#include <cstdio>

// What comes first: CSV's heading, JSON's start, the table's legend, which
// names the command, its arguments and how it is measured.
void print_command_start(Output *output, char *const *argv, Mode mode, long long interval_ms);
void print_sample(Output *output, const CommandRun &run, const Sample &sample);
// Once a run has ended: its facts, in JSON, an object without "sample".
void print_run_end(Output *output, const CommandRun &run);
// The table: each run's pauses, or none over time, then the runs side by
// side: each figure's peak and its last, the largest VmHWM, the times, the
// faults and the status.
void print_command_table(Output *output, const CommandRun *runs, int count, Mode mode);

// The picture: a timeline for each run, on shared axes, of the figures
// that the table shows; argv is memkit's command line.  False, with errno
// set, if it could not be written.
bool print_command_picture(FILE *out, int argc, char *const *argv, const CommandRun *runs,
                           int count);

#endif
