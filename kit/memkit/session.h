// A probe that memkit runs: started on pipes, in a process group of its own
// and tied to memkit, read until its banners, let go on and collected.  The
// ending signals come through a descriptor, only where memkit waits.  Nothing
// here waits: the pool polls every probe's descriptors at once.
#ifndef KIT_MEMKIT_SESSION_H
#define KIT_MEMKIT_SESSION_H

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
};

// Catches the ending signals that are not ignored and returns the
// descriptor they arrive through, in the order they came, or -1 with them
// left as they were; original gets the mask as it was, for the probes.
int watch_signals(sigset_t *original);
// The ending signal that came first of those not yet taken; 0 if none.
int taken_signal(int signals);
// Ends memkit by the signal, as its default would.
[[noreturn]] void end_by(int signal);
// Once all is written: a signal that came ends memkit by it, and any that
// comes from now on ends it by its default, the mask as it was before.
void stop_watching(int signals, const sigset_t *original);

// False, with errno set, if it could not be started.  It runs with the
// environment given, and tunables, if not null, added to its GLIBC_TUNABLES
// after those it has, so that they win.
bool start_probe(const char *path, char *const *argv, char *const *environment,
                 const char *tunables, const sigset_t *original, Probe *probe);

// Reads what the probe's output holds, once poll() says it may be read, up
// to count banners of processes; their ids go to pids from *found on, the
// probe's own first once all have come.  False once the output has ended.
bool read_banners(Probe *probe, int count, pid_t *pids, int *found);

// Keeps what fits of what the probe's errors hold, once poll() says they may
// be read, for a message; closes them at their end.
void read_errors(Probe *probe);

// What /proc says of a process of the probe: asleep in a read of its
// standard input, where each probe waits at its pause; not yet; or gone.
enum Pausing { reading_input, not_yet, gone };
Pausing pausing(pid_t pid);

// Whether the probe has ended, and whether it has closed its input, as far
// as memkit can tell without waiting.
bool has_ended(const Probe &probe);
bool input_closed(const Probe &probe);

// One byte for each of count processes that wait; false if the probe has
// closed its input.
bool let_go_on(int input, int count);

// Reads and drops what the probe's output still holds, once it may be read.
void drain_output(Probe *probe);
// Collects the probe once it has ended, and reads what it wrote last to its
// errors; its wait status.
int collect(Probe *probe);
void close_probe(Probe *probe);

// Ends the probe and its group by SIGKILL, and collects it apart, so that
// many are killed at once before any is waited for.
void kill_probe(const Probe &probe);
void reap_probe(const Probe &probe);

// The count in the probe's message that it could not obtain some blocks, in
// errors; 0 if there is none.
unsigned long long missing_blocks(const char *errors);

// A wait status as a shell gives it: the exit code, or 128 + the signal.
int shell_status(int status);

#endif
