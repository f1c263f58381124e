// The kit's probes, started and held at their pause.
#ifndef TESTS_PAUSED_H
#define TESTS_PAUSED_H

#include "process.h"

#include <string>
#include <sys/types.h>
#include <vector>

// What a probe with process id pid prints before it waits.
std::string banner(pid_t pid);

// Reads from fd until text holds want bytes, the end, or limit seconds have passed.
std::string read_some(int fd, size_t want, double limit);

// A probe paused at its banner, with our end of its standard input.
struct Paused {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
};

// Starts argv with its input and output on pipes of ours; errors go to ours.
Paused pause_at_banner(const std::vector<std::string> &argv);

// Sends the Enter key and collects the probe; its wait status.
int resume(const Paused &paused);

// Makes link a symbolic link to target, as a folder of probes needs.
void link_to(const std::string &target, const std::string &link);

#endif
