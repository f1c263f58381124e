// memkit: runs the memory kit's experiments.  It starts each probe, reads the
// map of every process that the probe announces at each of its pauses, lets
// it go on, and prints what the probe added, less the baseline of null.
#include "helpers.h"
#include "probe.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// --- What a row holds ---------------------------------------------------------

// The smaps fields, in kB, summed over the memory that a probe adds to its
// process: the [heap], the anonymous mappings and the files that it maps but
// does not run.  Then the whole process's VmSize in kB and its minor faults.
enum Figure {
    size,
    rss,
    pss,
    shared_clean,
    shared_dirty,
    private_clean,
    private_dirty,
    anonymous,
    anon_huge_pages,
    vm_size,
    minor_faults,
    figure_count
};
constexpr int smaps_figures = vm_size; // the figures up to here come from smaps
constexpr const char *figure_names[figure_count] = {
    "Size",          "Rss",       "Pss",           "Shared_Clean", "Shared_Dirty", "Private_Clean",
    "Private_Dirty", "Anonymous", "AnonHugePages", "VmSize",       "minor_faults"};

struct Row {
    const char *experiment;
    const char *probe;
    std::uint64_t block; // bytes; 0 for a probe that takes no operands
    const char *pause;   // which of the probe's pauses
    const char *process; // which of the processes that paused there
    char label[32];      // the table's: the probe, and the pause and process where it has several
    long figures[figure_count];
    std::uint64_t obtained; // blocks
    std::uint64_t missing;
    std::uint64_t step = 0;        // bytes; 0 for a probe not given one
    std::uint64_t obtained_kb = 0; // what the bar is a share of
};

// --- What is run ----------------------------------------------------------------

// A pause of a probe, and the processes that pause there at once, the probe's
// own first.  Each of them prints a banner and then takes one byte of its
// input, all of which are written at once: processes that pause together must
// read their input unbuffered, or one read could take the others' bytes.
constexpr int max_processes = 4;
struct Pause {
    const char *name;
    const char *processes[max_processes]; // null after the last
    bool obtains = false; // the probe obtains memory anew before it, as before the first
};

// One run of a probe: its program, the block size that it is given after the
// size in KiB (0: it is given no operands), and its pauses in order.  A probe
// that obtains its memory whole is sized: given the size alone.  A step, in
// bytes, comes after the size and the block, if any.
struct Run {
    const char *probe;
    std::uint64_t block;
    const Pause *pauses;
    int pause_count;
    std::uint64_t step = 0;
    bool sized = false;
};

// What the table's first two columns show: the block and the probe; the
// block and the pause, with the process when it is not the probe alone; or
// the step and the pause so.
enum Labels { by_probe, by_pause, by_step };

// The rows of an experiment carry its name.  The table shows them under a
// heading (%llu: the size in KiB) with a bar: one figure as a share of the
// memory obtained.
struct Experiment {
    const char *name;
    const char *heading;
    Figure bar;
    const Run *runs;
    int run_count;
    Labels labels = by_probe;
    bool anonymous_column = false; // Anonymous after Private_Dirty
};

template <typename T, size_t n> constexpr int count_of(const T (&/*table*/)[n]) {
    return static_cast<int>(n);
}

constexpr Pause idle[] = {{"idle", {"probe"}}};
constexpr Pause grown[] = {{"grown", {"probe"}}};

// The first row measured is the baseline: every later row is less its figures.
constexpr Run baseline_runs[] = {{"null", 0, idle, count_of(idle)}};

constexpr Run block_runs[] = {
    {"clean", 1024, grown, count_of(grown)},    {"dirty", 1024, grown, count_of(grown)},
    {"clean", 4096, grown, count_of(grown)},    {"dirty", 4096, grown, count_of(grown)},
    {"clean", 16384, grown, count_of(grown)},   {"dirty", 16384, grown, count_of(grown)},
    {"clean", 131072, grown, count_of(grown)},  {"dirty", 131072, grown, count_of(grown)},
    {"clean", 1048576, grown, count_of(grown)}, {"dirty", 1048576, grown, count_of(grown)}};

// The parent writes its memory, then forks; the child writes one byte every
// step bytes of the first half.
constexpr Pause forking[] = {
    {"written", {"parent"}}, {"forked", {"parent", "child"}}, {"child wrote", {"parent", "child"}}};
constexpr Run fork_runs[] = {{"forked", 0, forking, count_of(forking), 4096, true},
                             {"forked", 0, forking, count_of(forking), 1, true}};

constexpr Pause touching[] = {{"obtained", {"probe"}},
                              {"read all", {"probe"}},
                              {"wrote 1st half", {"probe"}},
                              {"wrote 2nd half", {"probe"}}};
constexpr Run touch_runs[] = {{"touched", 0, touching, count_of(touching), 4096, true}};

constexpr Pause mapping[] = {
    {"private read", {"probe"}}, {"private wrote", {"probe"}}, {"shared wrote", {"probe"}, true}};
constexpr Run map_runs[] = {{"mapped", 0, mapping, count_of(mapping), 0, true}};

constexpr Pause freeing_all[] = {
    {"freed all", {"probe"}}, {"trimmed", {"probe"}}, {"calloc again", {"probe"}, true}};
constexpr Pause freeing_half[] = {
    {"freed 1 in 2", {"probe"}}, {"trimmed", {"probe"}}, {"calloc again", {"probe"}, true}};
constexpr Run free_runs[] = {{"freed", 1024, freeing_all, count_of(freeing_all), 1},
                             {"freed", 1024, freeing_half, count_of(freeing_half), 2},
                             {"freed", 16384, freeing_half, count_of(freeing_half), 2},
                             {"freed", 1048576, freeing_all, count_of(freeing_all), 1}};

constexpr Experiment experiments[] = {
    {"baseline", "null, the baseline, as it is", private_dirty, baseline_runs,
     count_of(baseline_runs)},
    {"blocks", "clean and dirty growing the heap by %llu KiB; bar: Private_Dirty", private_dirty,
     block_runs, count_of(block_runs)},
    {"copy_on_write",
     "forked: %llu KiB written, then shared with a child, which writes one byte every step\n"
     "bytes of the first half; the child's faults count from the fork; bar: Private_Dirty",
     private_dirty, fork_runs, count_of(fork_runs), by_step, true},
    {"touching",
     "touched: %llu KiB obtained; one byte every step bytes of it read, then of its first\n"
     "half written, then every byte of its second half written; bar: Rss",
     rss, touch_runs, count_of(touch_runs), by_step, true},
    {"file_mappings",
     "mapped: a file of %llu KiB mapped privately and read, then written, then mapped shared\n"
     "and written, one byte per page each time; bar: Anonymous",
     anonymous, map_runs, count_of(map_runs), by_pause, true},
    {"freeing",
     "freed: %llu KiB in written blocks, all or 1 in 2 of them freed, then malloc_trim(0),\n"
     "then as much obtained again with calloc and left unwritten; bar: Rss",
     rss, free_runs, count_of(free_runs), by_pause, true}};

// --- The command line -------------------------------------------------------------

enum Form { table, csv, json };

struct Options {
    std::uint64_t kib = 65536;
    const char *probes = nullptr; // the folder of the probes
    Form form = table;
};

constexpr const char usage[] = "Usage: memkit [-s KIB] [-p DIR] [-f table|csv|json]\n";

// Signals that end the report; it ends its probe first.  One that was
// ignored when the report started stays ignored.
constexpr int ending_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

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
    pid_t announced = -1; // the id of the banner being read
};

// The files that a process runs code from, by device and inode; their
// mappings are the program and its libraries, not what the probe added.
constexpr int max_files = 64;
struct File {
    unsigned long major, minor, inode;
};

// A mapping's head line in maps and smaps: its file, whether it may be run,
// and where its name starts (at the line end for anonymous memory).
struct Head {
    File file;
    bool executable;
    const char *name;
};

void keep_standard_descriptors();
int read_options(int argc, char **argv, Options *options);
bool find_probes(char *folder);
bool join_path(char *path, const char *folder, const char *name);
bool check_probes(const char *folder);
int watch_signals(sigset_t *original);
void print_start(Form form);
void print_heading(const Options &options, const Experiment &experiment);
bool run_probe(const Options &options, const char *folder, const Experiment &experiment,
               const Run &run, int signals, const sigset_t *original, Row *baseline, bool *missing);
bool let_go_on(int input, int count);
bool start_probe(const char *path, char *const *argv, const sigset_t *original, Probe *probe);
[[noreturn]] void become_probe(const char *path, char *const *argv, pid_t report, const int *pipes,
                               const sigset_t *original);
int await_banners(Probe *probe, int count, pid_t *pids, int signals);
void await_output(Probe *probe, int signals);
[[noreturn]] void end_by(int signal, const Probe &probe);
void read_errors(Probe *probe);
int take_banners(Probe *probe, int count, pid_t *pids, int found);
std::uint64_t missing_blocks(const char *errors);
bool measure(pid_t pid, long *figures);
int executable_files(pid_t pid, File *files);
bool sum_smaps(pid_t pid, const File *files, int file_count, long *figures);
bool read_head(const char *line, Head *head);
bool added_by_probe(const char *header, const File *files, int file_count);
long status_field(pid_t pid, const char *name);
long minor_faults_of(pid_t pid);
void print_row(Form form, const Experiment &experiment, const Row &row, bool first);
void label_row(const Experiment &experiment, const Run &run, int processes, Row *row);
int label_width(const Experiment &experiment);
void print_table_row(const Experiment &experiment, const Row &row);
const char *block_label(std::uint64_t block, char *label, size_t label_size);
int await_end(Probe *probe, int signals);
int shell_status(int status);
void close_probe(Probe *probe);
void print_end(Form form);

} // namespace

int main(int argc, char **argv) {
    keep_standard_descriptors();
    Options options;
    const int status = read_options(argc, argv, &options);
    if (status >= 0)
        return status;
    char folder[PATH_MAX] = {};
    if (options.probes != nullptr && strlen(options.probes) >= sizeof folder) {
        fprintf(stderr, "memkit: the probes' folder has too long a name\n");
        return 1;
    }
    if (options.probes != nullptr)
        memcpy(folder, options.probes, strlen(options.probes) + 1);
    else if (!find_probes(folder))
        return 1;
    if (!check_probes(folder))
        return 1;

    sigset_t original;
    const int signals = watch_signals(&original);
    print_start(options.form);
    Row baseline{};
    bool missing = false;
    for (const Experiment &experiment : experiments) {
        print_heading(options, experiment);
        for (int run = 0; run < experiment.run_count; run++)
            if (!run_probe(options, folder, experiment, experiment.runs[run], signals, &original,
                           &baseline, &missing))
                return 1;
    }
    print_end(options.form);
    fflush(stdout);
    // A signal that came after the last probe ended us all the same.
    sigprocmask(SIG_SETMASK, &original, nullptr);
    return missing ? 2 : 0;
}

namespace {

// A pipe must never take the place of a standard descriptor that we were
// started without: the probe would lose it at its start.
void keep_standard_descriptors() {
    int fd = open("/dev/null", O_RDWR);
    while (fd >= 0 && fd <= 2)
        fd = open("/dev/null", O_RDWR);
    if (fd > 2)
        close(fd);
}

// The exit status when the report ends here (help or a usage error), or -1.
int read_options(int argc, char **argv, Options *options) {
    constexpr option long_options[] = {{"help", no_argument, nullptr, 'h'},
                                       {nullptr, 0, nullptr, 0}};
    int option = 0;
    opterr = 0;
    while ((option = getopt_long(argc, argv, ":s:p:f:h", long_options, nullptr)) != -1) {
        if (option == 'h') {
            printf("%s\n"
                   "Runs the memory kit's probes, reads each one's map at its pause and\n"
                   "prints what it added, less the baseline of null.\n\n"
                   "  -s KIB   how much each probe obtains, in KiB (default 65536)\n"
                   "  -p DIR   the folder of the probes (default: ../libexec/runbound from\n"
                   "           this program's folder, or this program's folder itself)\n"
                   "  -f FORM  table (default), csv or json\n"
                   "  --help   this text\n\n"
                   "Exit status: 0; 1 for an error; 2 when blocks could not be obtained.\n",
                   usage);
            return 0;
        }
        if (option == 's' &&
            (!parse_below(optarg, kib_limit, &options->kib) || options->kib == 0)) {
            fprintf(stderr, "memkit: the size is a whole number of KiB, at least 1: '%s'\n",
                    optarg);
            return 1;
        }
        if (option == 'p')
            options->probes = optarg;
        if (option == 'f') {
            const bool known = strcmp(optarg, "table") == 0 || strcmp(optarg, "csv") == 0 ||
                               strcmp(optarg, "json") == 0;
            if (!known) {
                fprintf(stderr, "memkit: the form is table, csv or json: '%s'\n", optarg);
                return 1;
            }
            options->form = optarg[0] == 't' ? table : optarg[0] == 'c' ? csv : json;
        }
        if (option == '?' || option == ':') {
            char short_name[3] = {'-', static_cast<char>(optopt), '\0'};
            fprintf(stderr,
                    option == '?' ? "memkit: unknown option '%s'\n%s"
                                  : "memkit: option '%s' needs a value\n%s",
                    optopt != 0 ? short_name : argv[optind - 1], usage);
            return 1;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "memkit: unexpected operand '%s'\n%s", argv[optind], usage);
        return 1;
    }
    return -1;
}

// Installed, the probes are in ../libexec/runbound from our own folder; in a
// build tree they are beside us.
bool find_probes(char *folder) {
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        fprintf(stderr,
                "memkit: cannot tell where it is itself; give the probes' folder with -p\n");
        return false;
    }
    self[length] = '\0';
    char *slash = strrchr(self, '/');
    if (slash != nullptr)
        *slash = '\0';
    char null[PATH_MAX];
    if (!join_path(folder, self, PROBES_FROM_BIN) || !join_path(null, folder, "null") ||
        access(null, F_OK) != 0)
        memcpy(folder, self, strlen(self) + 1);
    return true;
}

// folder/name in path, PATH_MAX bytes; false if it is longer.
bool join_path(char *path, const char *folder, const char *name) {
    const int length = snprintf(path, PATH_MAX, "%s/%s", folder, name);
    return length >= 0 && length < PATH_MAX;
}

bool check_probes(const char *folder) {
    for (const Experiment &experiment : experiments)
        for (int run = 0; run < experiment.run_count; run++) {
            char path[PATH_MAX];
            if (!join_path(path, folder, experiment.runs[run].probe))
                errno = ENAMETOOLONG;
            else if (access(path, X_OK) == 0)
                continue;
            fprintf(stderr, "memkit: cannot run the probe %s/%s: %s (-p names their folder)\n",
                    folder, experiment.runs[run].probe, strerror(errno));
            return false;
        }
    return true;
}

// Blocks the ending signals, so that they arrive only where the report waits,
// through the descriptor returned, and never between a start and its record.
int watch_signals(sigset_t *original) {
    sigset_t watched;
    sigemptyset(&watched);
    for (const int signal : ending_signals) {
        struct sigaction inherited {};
        sigaction(signal, nullptr, &inherited);
        if (inherited.sa_handler != SIG_IGN)
            sigaddset(&watched, signal);
    }
    sigprocmask(SIG_BLOCK, &watched, original);
    const int signals = signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
    // Unseen, they would be ignored: rather let them end us, and the probe with us.
    if (signals < 0)
        sigprocmask(SIG_SETMASK, original, nullptr);
    return signals;
}

void print_start(Form form) {
    if (form == csv) {
        printf("experiment,probe,block,step,pause,process");
        for (const char *name : figure_names)
            printf(",%s", name);
        printf(",blocks_obtained,blocks_missing\n");
    }
    if (form == json)
        printf("[");
    if (form == table)
        printf("What each probe adds to its process at its pause, in kB: the [heap], the\n"
               "anonymous mappings and the files that it maps but does not run, less null's\n"
               "figures (its row is as it is).  Shared: Shared_Clean + Shared_Dirty; AnonHuge:\n"
               "AnonHugePages; VmSize: the whole process; faults: minor faults; blocks: those\n"
               "obtained, missing: those not.  The bar is a share of the memory obtained, one\n"
               "# for 5 %%, ending in + past 150 %%.\n");
}

void print_heading(const Options &options, const Experiment &experiment) {
    if (options.form != table)
        return;
    printf("\n");
    printf(experiment.heading, static_cast<unsigned long long>(options.kib));
    printf("\n%8s  %-*s %8s %8s %8s %7s %13s", experiment.labels == by_step ? "step" : "block",
           label_width(experiment), experiment.labels == by_probe ? "probe" : "pause", "Size",
           "Rss", "Pss", "Shared", "Private_Dirty");
    if (experiment.anonymous_column)
        printf(" %9s", "Anonymous");
    printf(" %8s %8s %7s %8s %7s  %s\n", "AnonHuge", "VmSize", "faults", "blocks", "missing",
           "bar");
}

// Runs the probe up to each of its pauses, measures the processes that pause
// there and prints their rows.  False, after a message, if it fails.
bool run_probe(const Options &options, const char *folder, const Experiment &experiment,
               const Run &run, int signals, const sigset_t *original, Row *baseline,
               bool *missing) {
    char path[PATH_MAX], kib[24], block[24], step[24];
    join_path(path, folder, run.probe);
    snprintf(kib, sizeof kib, "%llu", static_cast<unsigned long long>(options.kib));
    snprintf(block, sizeof block, "%llu", static_cast<unsigned long long>(run.block));
    snprintf(step, sizeof step, "%llu", static_cast<unsigned long long>(run.step));
    char *argv[] = {path, nullptr, nullptr, nullptr, nullptr};
    int argc = 1;
    if (run.block != 0 || run.sized)
        argv[argc++] = kib;
    if (run.block != 0)
        argv[argc++] = block;
    if (run.step != 0)
        argv[argc++] = step;
    // A sized probe obtains its memory as one block.
    const std::uint64_t unit = run.block != 0 ? run.block : run.sized ? options.kib * 1024 : 0;
    Probe started;
    if (!start_probe(path, argv, original, &started)) {
        fprintf(stderr, "memkit: cannot start %s: %s\n", path, strerror(errno));
        return false;
    }
    Row row{experiment.name, run.probe, run.block, nullptr, nullptr, {}, {}, 0, 0};
    row.step = run.step;
    size_t errors_seen = 0; // a count is told before the pause it belongs to
    bool gone = false;
    for (int pause = 0; pause < run.pause_count; pause++) {
        int count = 0;
        while (count < max_processes && run.pauses[pause].processes[count] != nullptr)
            count++;
        pid_t pids[max_processes];
        if (await_banners(&started, count, pids, signals) < count) {
            const int status = await_end(&started, signals);
            fprintf(stderr, "memkit: %s ended before its pause, with status %d\n%.*s", path,
                    shell_status(status), static_cast<int>(started.err_length), started.err);
            close_probe(&started);
            return false;
        }
        if (pause == 0 || run.pauses[pause].obtains) {
            const std::uint64_t total = blocks_for(options.kib * 1024, unit);
            const std::uint64_t told = missing_blocks(started.err + errors_seen);
            row.missing = told < total ? told : total;
            row.obtained = total - row.missing;
            row.obtained_kb = row.obtained * unit / 1024;
            if (row.missing != 0) {
                fprintf(stderr, "memkit: %s", run.probe);
                for (int operand = 1; operand < argc; operand++)
                    fprintf(stderr, " %s", argv[operand]);
                fprintf(stderr, ": %llu of %llu blocks could not be obtained\n",
                        static_cast<unsigned long long>(row.missing),
                        static_cast<unsigned long long>(total));
                *missing = true;
            }
        }
        errors_seen = started.err_length;
        row.pause = run.pauses[pause].name;
        for (int process = 0; process < count; process++) {
            row.process = run.pauses[pause].processes[process];
            label_row(experiment, run, count, &row);
            if (!measure(pids[process], row.figures)) {
                fprintf(stderr, "memkit: cannot read the map of %s, process %d\n", path,
                        pids[process]);
                end_by(0, started);
            }
            const bool first = baseline->experiment == nullptr;
            if (first)
                *baseline = row;
            else
                for (int figure = 0; figure < figure_count; figure++)
                    // Another process's faults count from its start, not ours.
                    if (figure != minor_faults || process == 0)
                        row.figures[figure] -= baseline->figures[figure];
            print_row(options.form, experiment, row, first);
        }
        if (!let_go_on(started.input, count)) {
            gone = true;
            break;
        }
    }
    // One that takes no input at its pause would never end by itself.
    if (gone)
        kill(-started.pid, SIGKILL);
    const int status = await_end(&started, signals);
    close_probe(&started);
    if (gone) {
        fprintf(stderr, "memkit: %s took no input at its pause, and ended with status %d\n%.*s",
                path, shell_status(status), static_cast<int>(started.err_length), started.err);
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "memkit: %s ended with status %d after its pause\n%.*s", path,
                shell_status(status), static_cast<int>(started.err_length), started.err);
        return false;
    }
    return true;
}

// One byte for each process that waits.  A probe that has closed its input
// must not end the report by SIGPIPE, which is left for standard output.
bool let_go_on(int input, int count) {
    sigset_t broken_pipe, before;
    sigemptyset(&broken_pipe);
    sigaddset(&broken_pipe, SIGPIPE);
    sigprocmask(SIG_BLOCK, &broken_pipe, &before);
    const bool written = write(input, "\n\n\n\n", static_cast<size_t>(count)) == count;
    if (!written && errno == EPIPE) {
        const timespec at_once = {};
        (void)sigtimedwait(&broken_pipe, nullptr, &at_once);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return written;
}

// The probe leads a process group of its own, so that ending it ends what it
// starts as well, and it is killed when the report ends, however it ends.
bool start_probe(const char *path, char *const *argv, const sigset_t *original, Probe *probe) {
    int pipes[6] = {-1, -1, -1, -1, -1, -1};
    const pid_t report = getpid();
    if (pipe2(pipes, O_CLOEXEC) == 0 && pipe2(pipes + 2, O_CLOEXEC) == 0 &&
        pipe2(pipes + 4, O_CLOEXEC) == 0)
        probe->pid = fork();
    if (probe->pid == 0)
        become_probe(path, argv, report, pipes, original);
    if (probe->pid > 0)
        setpgid(probe->pid, probe->pid);
    const int error = errno; // for the message, should pipe2() or fork() have failed
    close(pipes[0]);
    close(pipes[3]);
    close(pipes[5]);
    probe->input = pipes[1];
    probe->output = pipes[2];
    probe->errors = pipes[4];
    if (probe->pid < 0) {
        errno = error;
        return false;
    }
    // Without it (Linux before 5.3) the end is seen when both outputs end.
    probe->ended = static_cast<int>(syscall(SYS_pidfd_open, probe->pid, 0));
    return true;
}

// pipes: input, output and errors, each as the pair pipe2() made.
[[noreturn]] void become_probe(const char *path, char *const *argv, pid_t report, const int *pipes,
                               const sigset_t *original) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The report may have ended before the tie was made.
    if (getppid() != report)
        _exit(1);
    dup2(pipes[0], 0);
    dup2(pipes[3], 1);
    dup2(pipes[5], 2);
    sigprocmask(SIG_SETMASK, original, nullptr);
    execv(path, argv);
    fprintf(stderr, "memkit: cannot run %s: %s\n", path, strerror(errno));
    _exit(127);
}

// Reads the probe's output until count processes have printed their banner;
// their ids go to pids, the probe's own first.  Returns how many did before
// the output ended.
int await_banners(Probe *probe, int count, pid_t *pids, int signals) {
    int found = 0;
    while (found < count && probe->output >= 0) {
        await_output(probe, signals);
        if (probe->output < 0)
            break;
        const ssize_t got =
            read(probe->output, probe->out + probe->out_length, text_size - 1 - probe->out_length);
        if (got <= 0) {
            close(probe->output);
            probe->output = -1;
            break;
        }
        probe->out_length += static_cast<size_t>(got);
        found = take_banners(probe, count, pids, found);
    }
    for (int at = 1; at < found; at++)
        if (pids[at] == probe->pid) {
            pids[at] = pids[0];
            pids[0] = probe->pid;
        }
    return found;
}

// Waits until the probe's output can be read, reading its errors meanwhile
// so that a full pipe never holds it up.  A signal ends the report here.
void await_output(Probe *probe, int signals) {
    for (;;) {
        pollfd ready[] = {
            {signals, POLLIN, 0}, {probe->output, POLLIN, 0}, {probe->errors, POLLIN, 0}};
        poll(ready, 3, -1);
        signalfd_siginfo info{};
        if (read(signals, &info, sizeof info) == sizeof info)
            end_by(static_cast<int>(info.ssi_signo), *probe);
        if (ready[2].revents != 0)
            read_errors(probe);
        if (ready[1].revents != 0)
            return;
    }
}

// Ends the probe and its group, collects it, and ends the report by signal
// (by status 1 for signal 0).
[[noreturn]] void end_by(int signal, const Probe &probe) {
    kill(-probe.pid, SIGKILL);
    kill(probe.pid, SIGKILL);
    waitpid(probe.pid, nullptr, 0);
    fflush(stdout);
    if (signal == 0)
        exit(1);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    kill(getpid(), signal);
    // Only the first process of a PID namespace survives its own signal.
    _exit(128 + signal);
}

// Keeps what fits of the probe's errors for a message.
void read_errors(Probe *probe) {
    char chunk[text_size];
    const ssize_t got = read(probe->errors, chunk, sizeof chunk);
    if (got <= 0) {
        close(probe->errors);
        probe->errors = -1;
        return;
    }
    const size_t room = text_size - 1 - probe->err_length;
    const size_t kept = static_cast<size_t>(got) < room ? static_cast<size_t>(got) : room;
    memcpy(probe->err + probe->err_length, chunk, kept);
    probe->err_length += kept;
}

// Takes the whole lines of the probe's output: a banner starts with "pid N"
// and ends with the line that asks for Enter.  Returns the banners found.
int take_banners(Probe *probe, int count, pid_t *pids, int found) {
    static constexpr char last_line[] = "press <Enter> when you're done";
    probe->out[probe->out_length] = '\0';
    char *line = probe->out;
    char *end = nullptr;
    while ((end = strchr(line, '\n')) != nullptr) {
        *end = '\0';
        if (strncmp(line, "pid ", 4) == 0)
            probe->announced = static_cast<pid_t>(strtol(line + 4, nullptr, 10));
        if (strcmp(line, last_line) == 0 && found < count)
            pids[found++] = probe->announced;
        line = end + 1;
    }
    probe->out_length = strlen(line);
    memmove(probe->out, line, probe->out_length + 1);
    // A line too long for the buffer is no banner's.
    if (probe->out_length == text_size - 1)
        probe->out_length = 0;
    return found;
}

// The count of the probe's message "NAME: M of N blocks could not be obtained"
// in errors.
std::uint64_t missing_blocks(const char *errors) {
    const char *tail = strstr(errors, " blocks could not be obtained");
    if (tail == nullptr)
        return 0;
    const char *line = tail;
    while (line > errors && line[-1] != '\n')
        line--;
    const char *count = strstr(line, ": ");
    if (count == nullptr || count > tail)
        return 0;
    char *end = nullptr;
    const std::uint64_t missing = strtoull(count + 2, &end, 10);
    return strncmp(end, " of ", 4) == 0 ? missing : 0;
}

bool measure(pid_t pid, long *figures) {
    File files[max_files];
    const int file_count = executable_files(pid, files);
    if (file_count < 0 || !sum_smaps(pid, files, file_count, figures))
        return false;
    figures[vm_size] = status_field(pid, "VmSize:");
    figures[minor_faults] = minor_faults_of(pid);
    return figures[vm_size] >= 0 && figures[minor_faults] >= 0;
}

// The files mapped with execute permission; -1 if the map cannot be read.
int executable_files(pid_t pid, File *files) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/maps", pid);
    FILE *maps = fopen(path, "re");
    if (maps == nullptr)
        return -1;
    int count = 0;
    char line[PATH_MAX + 128];
    Head head{};
    while (fgets(line, sizeof line, maps) != nullptr && count < max_files)
        if (read_head(line, &head) && head.executable && head.file.inode != 0)
            files[count++] = head.file;
    fclose(maps);
    return count;
}

bool sum_smaps(pid_t pid, const File *files, int file_count, long *figures) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/smaps", pid);
    FILE *smaps = fopen(path, "re");
    if (smaps == nullptr)
        return false;
    for (int figure = 0; figure < smaps_figures; figure++)
        figures[figure] = 0;
    bool counted = false;
    char line[PATH_MAX + 128];
    while (fgets(line, sizeof line, smaps) != nullptr) {
        const char *space = strchr(line, ' ');
        // A field's name ends in a colon; a mapping's head line starts with its range.
        if (space != nullptr && space > line && space[-1] != ':') {
            counted = added_by_probe(line, files, file_count);
            continue;
        }
        for (int figure = 0; counted && figure < smaps_figures; figure++) {
            const size_t length = strlen(figure_names[figure]);
            if (strncmp(line, figure_names[figure], length) == 0 && line[length] == ':')
                figures[figure] += strtol(line + length + 1, nullptr, 10);
        }
    }
    fclose(smaps);
    return true;
}

// Whether a mapping, by its head line in smaps, is memory that the probe
// added: the heap, anonymous memory, or a file that the process does not run.
// The stack and the kernel's own mappings are not.
bool added_by_probe(const char *header, const File *files, int file_count) {
    Head head{};
    if (!read_head(header, &head))
        return false;
    if (*head.name == '\0' || *head.name == '\n')
        return true;
    if (*head.name == '[')
        return strncmp(head.name, "[heap]", 6) == 0 || strncmp(head.name, "[anon", 5) == 0;
    for (int at = 0; at < file_count; at++)
        if (files[at].major == head.file.major && files[at].minor == head.file.minor &&
            files[at].inode == head.file.inode)
            return false;
    return true;
}

// "start-end perms offset major:minor inode name", the numbers in hexadecimal
// but the inode.
bool read_head(const char *line, Head *head) {
    const char *permissions = strchr(line, ' ');
    const char *offset = permissions == nullptr ? nullptr : strchr(permissions + 1, ' ');
    const char *device = offset == nullptr ? nullptr : strchr(offset + 1, ' ');
    if (device == nullptr || strlen(permissions) < 4)
        return false;
    char *end = nullptr;
    head->file.major = strtoul(device + 1, &end, 16);
    if (*end != ':')
        return false;
    head->file.minor = strtoul(end + 1, &end, 16);
    head->file.inode = strtoul(end, &end, 10);
    while (*end == ' ')
        end++;
    head->executable = permissions[3] == 'x';
    head->name = end;
    return true;
}

// A figure in kB from /proc/PID/status, or -1.
long status_field(pid_t pid, const char *name) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE *status = fopen(path, "re");
    if (status == nullptr)
        return -1;
    long value = -1;
    char line[256];
    const size_t length = strlen(name);
    while (fgets(line, sizeof line, status) != nullptr)
        if (strncmp(line, name, length) == 0)
            value = strtol(line + length, nullptr, 10);
    fclose(status);
    return value;
}

// Field 10 of /proc/PID/stat, or -1.  The command name, field 2, may hold
// spaces and parentheses; the fields after its last ')' do not.
long minor_faults_of(pid_t pid) {
    char path[64], stat[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE *file = fopen(path, "re");
    if (file == nullptr)
        return -1;
    const size_t length = fread(stat, 1, sizeof stat - 1, file);
    fclose(file);
    stat[length] = '\0';
    // From the space before field 3 to the one before field 10.
    const char *field = strrchr(stat, ')');
    for (int skipped = 0; field != nullptr && skipped < 8; skipped++)
        field = strchr(field + 1, ' ');
    return field == nullptr ? -1 : strtol(field, nullptr, 10);
}

void print_row(Form form, const Experiment &experiment, const Row &row, bool first) {
    if (form == table) {
        print_table_row(experiment, row);
    } else if (form == csv) {
        printf("%s,%s,", row.experiment, row.probe);
        if (row.block != 0)
            printf("%llu", static_cast<unsigned long long>(row.block));
        printf(",");
        if (row.step != 0)
            printf("%llu", static_cast<unsigned long long>(row.step));
        printf(",%s,%s", row.pause, row.process);
        for (const long figure : row.figures)
            printf(",%ld", figure);
        printf(",%llu,%llu\n", static_cast<unsigned long long>(row.obtained),
               static_cast<unsigned long long>(row.missing));
    } else {
        printf("%s\n  {\"experiment\": \"%s\", \"probe\": \"%s\", \"block\": ", first ? "" : ",",
               row.experiment, row.probe);
        if (row.block != 0)
            printf("%llu", static_cast<unsigned long long>(row.block));
        else
            printf("null");
        printf(", \"step\": ");
        if (row.step != 0)
            printf("%llu", static_cast<unsigned long long>(row.step));
        else
            printf("null");
        printf(", \"pause\": \"%s\", \"process\": \"%s\"", row.pause, row.process);
        for (int figure = 0; figure < figure_count; figure++)
            printf(", \"%s\": %ld", figure_names[figure], row.figures[figure]);
        printf(", \"blocks_obtained\": %llu, \"blocks_missing\": %llu}",
               static_cast<unsigned long long>(row.obtained),
               static_cast<unsigned long long>(row.missing));
    }
    fflush(stdout);
}

// The probe, and the pause and process where it has several; or for an
// experiment by pause, the pause, and the process unless the probe is alone.
void label_row(const Experiment &experiment, const Run &run, int processes, Row *row) {
    const bool by_pause = experiment.labels != by_probe;
    const bool pause = by_pause || run.pause_count > 1;
    const bool process = by_pause ? strcmp(row->process, "probe") != 0 : processes > 1;
    snprintf(row->label, sizeof row->label, "%s%s%s%s%s", by_pause ? "" : run.probe,
             pause && !by_pause ? " " : "", pause ? row->pause : "", process ? " " : "",
             process ? row->process : "");
}

// The second column, wide enough for "child wrote parent".
int label_width(const Experiment &experiment) {
    return experiment.labels == by_probe ? 8 : 18;
}

void print_table_row(const Experiment &experiment, const Row &row) {
    constexpr int bar_max = 30; // 150 %
    char label[24];
    printf("%8s  %-*s %8ld %8ld %8ld %7ld %13ld",
           block_label(experiment.labels == by_step ? row.step : row.block, label, sizeof label),
           label_width(experiment), row.label, row.figures[size], row.figures[rss],
           row.figures[pss], row.figures[shared_clean] + row.figures[shared_dirty],
           row.figures[private_dirty]);
    if (experiment.anonymous_column)
        printf(" %9ld", row.figures[anonymous]);
    printf(" %8ld %8ld %7ld %8llu %7llu", row.figures[anon_huge_pages], row.figures[vm_size],
           row.figures[minor_faults], static_cast<unsigned long long>(row.obtained),
           static_cast<unsigned long long>(row.missing));
    const double obtained_kb = static_cast<double>(row.obtained_kb);
    if (obtained_kb <= 0) {
        printf("\n");
        return;
    }
    double share = static_cast<double>(row.figures[experiment.bar]) / obtained_kb;
    // A few kB below the baseline is no share at all, not "-0 %".
    if (share > -0.005 && share < 0.005)
        share = 0;
    // One mark for each 5 %, rounded to the nearest.
    const double twentieths = share * 20;
    long marks = static_cast<long>(twentieths);
    if (twentieths - static_cast<double>(marks) >= 0.5)
        marks++;
    printf("  ");
    for (long mark = 0; mark < marks && mark < bar_max; mark++)
        printf("#");
    printf("%s %.0f %%\n", marks > bar_max ? "+" : "", share * 100);
}

// "4 KiB", "1 MiB" or "1000 B"; empty for no block.
const char *block_label(std::uint64_t block, char *label, size_t label_size) {
    const auto whole = [](std::uint64_t value, std::uint64_t unit) {
        return value >= unit && value % unit == 0;
    };
    if (block == 0)
        snprintf(label, label_size, "-");
    else if (whole(block, std::uint64_t{1} << 20))
        snprintf(label, label_size, "%llu MiB", static_cast<unsigned long long>(block >> 20));
    else if (whole(block, 1024))
        snprintf(label, label_size, "%llu KiB", static_cast<unsigned long long>(block >> 10));
    else
        snprintf(label, label_size, "%llu B", static_cast<unsigned long long>(block));
    return label;
}

// Closes the probe's input, reads what it still writes, and collects it once
// it has ended; its wait status.
int await_end(Probe *probe, int signals) {
    if (probe->input >= 0)
        close(probe->input);
    probe->input = -1;
    for (;;) {
        pollfd ready[] = {{signals, POLLIN, 0},
                          {probe->output, POLLIN, 0},
                          {probe->errors, POLLIN, 0},
                          {probe->ended, POLLIN, 0}};
        poll(ready, 4, -1);
        signalfd_siginfo info{};
        if (read(signals, &info, sizeof info) == sizeof info)
            end_by(static_cast<int>(info.ssi_signo), *probe);
        if (ready[1].revents != 0) {
            char chunk[text_size];
            if (read(probe->output, chunk, sizeof chunk) <= 0) {
                close(probe->output);
                probe->output = -1;
            }
        }
        if (ready[2].revents != 0)
            read_errors(probe);
        // Its outputs may stay open in what it started, so they are not waited for.
        if (ready[3].revents != 0 || (probe->ended < 0 && probe->output < 0 && probe->errors < 0))
            break;
    }
    int status = 0;
    waitpid(probe->pid, &status, 0);
    // What it wrote last; what it started may hold the pipe open, so no more.
    pollfd errors = {probe->errors, POLLIN, 0};
    while (probe->errors >= 0 && poll(&errors, 1, 0) > 0)
        read_errors(probe);
    return status;
}

// A wait status as a shell gives it: the exit code, or 128 + the signal.
int shell_status(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void close_probe(Probe *probe) {
    const int fds[] = {probe->input, probe->output, probe->errors, probe->ended};
    for (const int fd : fds)
        if (fd >= 0)
            close(fd);
}

void print_end(Form form) {
    if (form == json)
        printf("\n]\n");
}

} // namespace
