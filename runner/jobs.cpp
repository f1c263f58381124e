// The runner as a job of a shell.
#include "jobs.h"

#include <fcntl.h>
#include <unistd.h>

// The runner is the job of a shell that will continue it once it stops:
// its group is its controlling terminal's foreground group, and its parent,
// the shell, is in the same session in a group of its own.  Not so for the
// leader of a session, whose parent is elsewhere, nor in an orphaned group,
// where the kernel lets a stop pass that no one would ever continue.
bool stops_as_job() {
    const pid_t parent = getppid();
    const pid_t session = getsid(0);
    if (session == getpid() || getsid(parent) != session || getpgid(parent) == getpgrp())
        return false;
    const int tty = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (tty == -1)
        return false;
    const bool foreground = tcgetpgrp(tty) == getpgrp();
    (void)close(tty);
    return foreground;
}

// Stops the runner by the signal that stopped the command, so that the
// shell reports the job as it would the command; returns once continued,
// by the shell or at the deadline.
void stop_as(int signum) {
    struct sigaction before = {};
    raise_by_default(signum, &before);
    (void)sigaction(signum, &before, nullptr);
}

// Takes signum there and then by its default action, whatever the runner
// had it do; returns if that does not end the runner.
void raise_by_default(int signum, struct sigaction *before) {
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    (void)sigaction(signum, &action, before);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signum);
    sigset_t mask;
    (void)kill(getpid(), signum);
    (void)sigprocmask(SIG_UNBLOCK, &only, &mask);
    (void)sigprocmask(SIG_SETMASK, &mask, nullptr);
}
