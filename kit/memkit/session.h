// A probe that memkit runs: started on pipes, in a process group of its own
// and tied to memkit, read until its banners, let go on and collected.  The
// ending signals come through a descriptor, only where memkit waits, and end
// the probe before memkit.
#ifndef KIT_MEMKIT_SESSION_H
#define KIT_MEMKIT_SESSION_H

#include "output.h"

#include <csignal>
#include <cstddef>
#include <sys/types.h>

// A probe that runs, with our ends of its input, output and errors, and what
// it has written that is not yet read as banners or messages.
constexpr size_t text_size = 4096;
struct Probe {
    pid_t pid = -1;
    int ended = -1; // a pidfd: readable once the probe has ended
    int input = -1;
    int output = -1;
    int errors = -1;
    char out[text_size] = {};
    size_t out_length = 0;
    char err[text_size] = {};
    size_t err_length = 0;
    pid_t announced = -1;  // the id of the banner being read
    bool skipping = false; // the rest of a line too long for out, which is no banner's
    // The moment, in milliseconds of CLOCK_MONOTONIC, by which the banners
    // or the pause awaited must have come (-1: none), and whether it passed.
    long long deadline = -1;
    bool overdue = false;
};

// What memkit waits on besides the probe: the descriptor that the ending
// signals come through, and its output, which is cut short when one comes.
struct Watch {
    int signals;
    Output *output;
};

// Blocks the ending signals that are not ignored and returns the descriptor
// they arrive through, or -1 with them left as they were; original gets the
// mask as it was, for the probes.
int watch_signals(sigset_t *original);

// False, with errno set, if it could not be started.  It runs with the
// environment given, and tunables, if not null, added to its GLIBC_TUNABLES
// after those it has, so that they win.
bool start_probe(const char *path, char *const *argv, char *const *environment,
                 const char *tunables, const sigset_t *original, Probe *probe);

// Reads the probe's output until count processes have printed their banner;
// their ids go to pids, the probe's own first.  Returns how many did before
// the output ended or the probe's deadline passed.
int await_banners(Probe *probe, int count, pid_t *pids, const Watch &watch);

// Waits until the process pid of the probe sleeps in a read of its standard
// input, where each probe waits at its pause, reading the probe's errors
// meanwhile.  False if the probe ends or closes its input first, the process
// is gone, or the probe's deadline passes.
bool await_pause(Probe *probe, pid_t pid, const Watch &watch);

// Whether the probe has ended, and whether it has closed its input, as far
// as memkit can tell without waiting.
bool has_ended(const Probe &probe);
bool input_closed(const Probe &probe);

// One byte for each of count processes that wait; false if the probe has
// closed its input.
bool let_go_on(int input, int count);

// Closes the probe's input, reads what it still writes, and collects it once
// it has ended; its wait status.
int await_end(Probe *probe, const Watch &watch);
void close_probe(Probe *probe);

// Ends the probe and its group, collects it, cuts the output short, and ends
// memkit by signal (with status 1 for signal 0).
[[noreturn]] void end_by(int signal, const Probe &probe, const Watch &watch);

// The count in the probe's message that it could not obtain some blocks, in
// errors; 0 if there is none.
unsigned long long missing_blocks(const char *errors);

// A wait status as a shell gives it: the exit code, or 128 + the signal.
int shell_status(int status);

#endif
