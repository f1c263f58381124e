// The kit's probes, started and held at their pause.
#ifndef TESTS_PAUSED_H
#define TESTS_PAUSED_H

#include "process.h"

#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

// A probe as built, by its name; every probe's name, as the kit lists them.
std::string probe_path(const std::string &name);
std::vector<std::string> probe_names();
// Each probe as built, for the tests that run it by hand.
inline const std::string null_probe = probe_path("null");
inline const std::string clean_probe = probe_path("clean");
inline const std::string dirty_probe = probe_path("dirty");
inline const std::string forked_probe = probe_path("forked");
inline const std::string touched_probe = probe_path("touched");
inline const std::string mapped_probe = probe_path("mapped");
inline const std::string freed_probe = probe_path("freed");
inline const std::string advised_probe = probe_path("advised");
inline const std::string threaded_probe = probe_path("threaded");
inline const std::string released_probe = probe_path("released");
inline const std::string stacked_probe = probe_path("stacked");
inline const std::string shared_probe = probe_path("shared");
inline const std::string cached_probe = probe_path("cached");
inline const std::string sparse_probe = probe_path("sparse");
inline const std::string promised_probe = probe_path("promised");
// Makes folder a folder of probes: a link to each built one, but to the one
// named except, if any.
void link_probes(const std::string &folder, const std::string &except = "");

// A folder of probes: the real ones, but one (clean unless named) as given.
struct Probes {
    Scratch scratch;
    explicit Probes(const std::string &script, const std::string &replaced = "clean") {
        link_probes(scratch.path, replaced);
        write_file(scratch.path + "/" + replaced, script, 0755);
    }
};
// The lines of a banner, as a shell script's stand-in for a probe says them.
inline const std::string banner_lines = "echo \"pid $$\"; echo ---; echo go; "
                                        "echo \"press <Enter> when you're done\"\n";
// Stand-ins for clean and dirty, each a script that notes in log how many
// of them run as it starts, and pauses.
struct CountingProbes {
    Scratch running;
    std::string log = running.path + ".log";
    std::string script = "#!/bin/sh\ntouch " + running.path + "/$$\nls " + running.path +
                         " | wc -l >>" + log + "\n" + banner_lines + "read line\nrm " +
                         running.path + "/$$\n";
    Probes probes{script};
    CountingProbes() {
        // A link to the real probe: not to be written through.
        unlink((probes.scratch.path + "/dirty").c_str());
        write_file(probes.scratch.path + "/dirty", script, 0755);
    }
    ~CountingProbes() {
        unlink(log.c_str());
    }
    CountingProbes(const CountingProbes &) = delete;
    CountingProbes &operator=(const CountingProbes &) = delete;
};
// Runs argv, memkit of -e blocks with -p the stand-ins' folder, which must
// end with status 0 with each of the ten runs noted; *most gets the most
// that ran at once.
void most_at_once(const CountingProbes &counting, const std::vector<std::string> &argv, long *most);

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
// What else it inherits is as given, but for its input.
Paused pause_at_banner(const std::vector<std::string> &argv, Inherit inherit = {});

// Sends the Enter key and collects the probe; its wait status.
int resume(const Paused &paused);

// For a probe that pauses several times: reads the next banner whole and
// returns the id in it, or -1 when the output ends or limit seconds pass first.
pid_t next_pause(const Paused &paused, double limit);
// Sends the Enter key to the process at the pause, which then goes on.
void go_on(const Paused &paused);
// Ends the probe's input and collects it; its wait status.
int let_go(const Paused &paused);
// Makes link a symbolic link to target, as a folder of probes needs.
void link_to(const std::string &target, const std::string &link);

#endif
