// Starting the built programs as a user would, and watching what they leave.
#ifndef TESTS_PROCESS_H
#define TESTS_PROCESS_H

#include <string>
#include <sys/types.h>
#include <vector>

// What the started program inherits beyond its arguments.
struct Inherit {
    std::string name;           // argument 0, when not the program's path
    bool pending_alarm = false; // SIGALRM blocked and already pending
    bool block_alarm = false;
    bool ignore_alarm = false;
    bool ignore_child = false;
    std::vector<std::string> environment; // extra NAME=VALUE entries
    int input = -1;                       // standard input; /dev/null when -1
};

struct Outcome {
    int status = -1;    // as waitpid() gives it
    double seconds = 0; // from the start to the program's end
    std::string out;
    std::string err;
};

// Starts argv in a process group of its own, with standard output and error
// on the given descriptors.
pid_t spawn(const std::vector<std::string> &argv, const Inherit &inherit, int out_fd, int err_fd);

// Runs argv to its end, reading both outputs to their end as well.
Outcome run(const std::vector<std::string> &argv, const Inherit &inherit = {});

// Waits up to limit seconds for pid to end; false if it is still running.
bool await_end(pid_t pid, double limit, int *status, double *seconds);

// Every process we start is ours to reap, even after its parent is gone.
// Reaps all of them; false if any still runs after limit seconds.
bool descendants_end_within(double limit);

double now();
void pause_briefly(); // a few milliseconds
// The id in a probe's first line, "pid N"; -1 when there is none.
pid_t pid_in(const std::string &banner);
// Every whole number in text, in order.
std::vector<long> numbers_in(const std::string &text);
// Removes a folder with all it holds.
void remove_tree(const std::string &path);
std::string slurp(const std::string &path);
// A wait status in words, for failure messages: "exit 1", "signal Killed".
std::string describe(int status);
// The wait status is a normal exit with this code.
bool exited(int status, int code);

#endif
