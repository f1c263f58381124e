// Starting the built programs as a user would, and watching what they leave.
#ifndef TESTS_PROCESS_H
#define TESTS_PROCESS_H

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// What the started program inherits beyond its arguments.
struct Inherit {
    std::string name;           // argument 0, when not the program's path
    bool pending_alarm = false; // SIGALRM blocked and already pending
    bool block_alarm = false;
    std::vector<int> ignored;             // signals set to SIG_IGN
    std::vector<std::string> environment; // extra NAME=VALUE entries
    int input = -1;                       // standard input; /dev/null when -1
    bool core_files = false;              // core limit raised to its most, not 0
    std::string directory;                // working folder, when not the test's
};

struct Outcome {
    int status = -1;    // as waitpid() gives it; -1 when given up on
    double seconds = 0; // from the start to the program's end
    std::string out;
    std::string err;
};

// Starts argv in a process group of its own, with standard output and error
// on the given descriptors; -1, and the test failed, if it cannot.
pid_t spawn(const std::vector<std::string> &argv, const Inherit &inherit, int out_fd, int err_fd);

// A program started with both outputs on pipes, read as it runs.
struct Running {
    pid_t pid = -1;
    double start = 0;
    int out = -1;
    int err = -1;
    Outcome outcome; // what has been read so far
};

Running launch(const std::vector<std::string> &argv, const Inherit &inherit = {});
// Waits up to ms milliseconds for any of the descriptors to have something,
// and appends what each has to its text.  One at its end, or failing as a
// terminal's master does once its last process has gone, is closed and set
// to -1; -1 entries are passed over.
void read_ready(const std::vector<std::pair<int *, std::string *>> &outputs, int ms);
// Reads until the output (&Outcome::out or &Outcome::err) holds text; false
// if it does not within limit seconds.
bool await_output(Running &running, std::string Outcome::*output, const std::string &text,
                  double limit);
// Reads both outputs to their end and collects the program.  After limit
// seconds it gives up: the group is killed and the status is -1.
Outcome finish(Running &running, double limit = 20);

// Runs argv to its end, reading both outputs to their end as well.
Outcome run(const std::vector<std::string> &argv, const Inherit &inherit = {}, double limit = 20);

// Waits up to limit seconds for pid to end; false if it is still running.
bool await_end(pid_t pid, double limit, int *status, double *seconds);

// Makes orphans of whatever we start come back to us to reap, so that a
// test can tell whether anything it started is still running.
void adopt_descendants();

// Reaps every descendant; false if any still runs after limit seconds.
bool descendants_end_within(double limit);
// Kills by SIGKILL every child, the orphans adopted among them, and reaps
// them, until none is left: what the program under test should have ended.
void end_descendants();

double now();
void pause_briefly(); // a few milliseconds
// The id in a probe's first line, "pid N"; -1 when there is none.
pid_t pid_in(const std::string &banner);
// Every whole number in text, in order.
std::vector<long> numbers_in(const std::string &text);
// Removes a folder with all it holds.
void remove_tree(const std::string &path);

// A scratch folder under /tmp, removed with what it holds at the end of the test.
struct Scratch {
    std::string path;
    Scratch();
    ~Scratch();
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
};

// A copy of a library of the tests' own in a scratch folder: the build's may
// be in a folder whose name has a space or a comma, which LD_PRELOAD or the
// list of allocators cannot hold.
struct Library {
    Scratch scratch;
    std::string path;
    explicit Library(const std::string &built);
};

// Writes text to a new file at path with the given mode, or fails the test;
// returns path.
std::string write_file(const std::string &path, const std::string &text, mode_t mode);
std::string slurp(const std::string &path);
// The libraries that readelf -d names as the program's NEEDED, in its order.
std::vector<std::string> needed_libraries(const std::string &program);
// A wait status in words, for failure messages: "exit 1", "signal Killed".
std::string describe(int status);
// The wait status is a normal exit with this code.
bool exited(int status, int code);

#endif
