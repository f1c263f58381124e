// The keeper: a small process of the runner's that holds its deadline
// through every stop, and takes its group with a runner killed from outside.
#ifndef RUNNER_KEEPER_H
#define RUNNER_KEEPER_H

#include <ctime>
#include <sys/types.h>

// The keeper as the runner knows it.
struct Keeper {
    pid_t pid = -1;
    int words_fd = -1; // the runner's end of the socket
};

// Starts the keeper, out of the runner's group; the call that failed, or
// nullptr.
const char *start_keeper(int argc, char **argv, Keeper *keeper);
// When the deadline comes, told before the alarm is armed.
void tell_deadline(const Keeper &keeper, const timespec &at);
void release_keeper(const Keeper &keeper);

#endif
