// The runner as a job of a shell: whether it stops with its command, and
// how it stops or ends by a signal's default action.
#ifndef RUNNER_JOBS_H
#define RUNNER_JOBS_H

#include <csignal>

bool stops_as_job();
void stop_as(int signum);
void raise_by_default(int signum, struct sigaction *before);

#endif
