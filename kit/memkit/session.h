// A probe that memkit runs: started on pipes, in a process group of its own
// and tied to memkit, read until its banners, let go on and collected.  The
// ending signals come through a descriptor, only where memkit waits.  Nothing
// here waits for a probe to do something, the pool polls every probe's
// descriptors at once: collect() and reap_probe() wait only for one that has
// ended or was killed.
#ifndef KIT_MEMKIT_SESSION_H
#define KIT_MEMKIT_SESSION_H

#include "messages.h"

#include <csignal>
#include <cstddef>
#include <sys/types.h>

// A probe that runs, with our ends of its input, output and errors, and what
// they have told.
struct Probe {
    pid_t pid = -1;
    int ended = -1; // a pidfd: readable once the probe has ended
    int input = -1;
    int output = -1;
    int errors = -1;
    Banners banners = {{}, 0, false, -1, {}, {}};
    Errors told = {};
};

// The descriptors of ours that a probe holds while it runs: our ends of its
// three pipes and its pidfd.
constexpr int descriptors_per_probe = 4;

// Faults in the part of our stack that the child of vfork() may reach before
// its exec, so that none of its pages counts among the child's faults.
void fault_in_stack();

// False, with errno set, if it could not be started.  It runs with the
// environment given, and tunables, if not null, added to its GLIBC_TUNABLES
// after those it has, so that they win.
bool start_probe(const char *path, char *const *argv, char *const *environment,
                 const char *tunables, const sigset_t *original, Probe *probe);

// Reads what the probe's output holds, once poll() says it may be read, up
// to count banners of processes; their ids go to pids from *found on, the
// probe's own first once all have come.  False once the output has ended.
bool read_banners(Probe *probe, int count, pid_t *pids, int *found);

// The first of the count processes of a pause that is not the probe's: the
// first must be the probe itself, the others others of its process group,
// or gone.  -1 if all are.
pid_t stranger(const Probe &probe, const pid_t *pids, int count);

// Reads what the probe's errors hold, once poll() says they may be read;
// closes them at their end.
void read_errors(Probe *probe);
// Reads all that they hold now, as at a pause, where the probe waits and has
// written all it wrote before it.
void drain_errors(Probe *probe);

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
// Collects the probe once it has ended, ends what is left of its process
// group by SIGKILL, and reads what it wrote last to its errors; its wait
// status.
int collect(Probe *probe);
void close_probe(Probe *probe);

// Ends the probe and its group by SIGKILL, and collects it apart, so that
// many are killed at once before any is waited for.
void kill_probe(const Probe &probe);
void reap_probe(const Probe &probe);

// A wait status as a shell gives it: the exit code, or 128 + the signal.
int shell_status(int status);

#endif
