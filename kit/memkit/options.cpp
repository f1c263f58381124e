/*
 * Turns the command line into an Options and settles the folder of the probes. One table, choices,
 * drives the reading: getopt_long()'s letters, the usage line and --help are all built from it,
 * and each option's value goes to the function its entry names, which checks and stores it or
 * prints why not. read_options() then refuses the experiments' options beside a command, and a
 * command's options without one. probes_folder() relies on the Options so filled, and tests that
 * the probes of the chosen experiments can be run.
 */
#include "options.h"

#include "experiments.h"
#include "output.h"
#include "probe.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <unistd.h>

namespace {

// Installed, the probes are in ../libexec/runbound from our own folder; in a
// build tree they are beside us.
bool find_probes(char *folder) {
    char self[PATH_MAX];
    // readlink() writes no null at the end, so one byte is held back for the one added below.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        fprintf(stderr,
                "memkit: cannot tell where it is itself; give the probes' folder with -p\n");
        return false;
    }
    self[length] = '\0';
    // Cutting at the last slash leaves our own folder: /usr/bin/memkit becomes /usr/bin.
    char *slash = strrchr(self, '/');
    if (slash != nullptr)
        *slash = '\0';
    // The installed folder counts as found only if it holds the probe null. Otherwise our own
    // folder is taken untested, and check_probes() reports it if the probes are not there either.
    // folder must have room for PATH_MAX bytes.
    char null[PATH_MAX];
    if (!join_path(folder, self, PROBES_FROM_BIN) || !join_path(null, folder, "null") ||
        access(null, F_OK) != 0)
        memcpy(folder, self, strlen(self) + 1);
    return true;
}

bool check_probes(const char *folder, const char *chosen) {
    const Experiments experiments = all_experiments();
    // is_chosen() stands in the inner loop's condition, so an experiment that was not chosen ends
    // that loop before its first run.
    for (int experiment = 0; experiment < experiments.count; experiment++)
        for (int run = 0; is_chosen(experiments.first[experiment], chosen) &&
                          run < experiments.first[experiment].run_count;
             run++) {
            const char *name = experiments.first[experiment].runs[run].probe;
            char path[PATH_MAX];
            // A path that does not fit sets errno by hand, so that the message below serves both
            // failures. A probe that can be run goes on to the next, and the first that cannot
            // ends the check.
            if (!join_path(path, folder, name))
                errno = ENAMETOOLONG;
            else if (access(path, X_OK) == 0)
                continue;
            fprintf(stderr, "memkit: cannot run the probe %s/%s: %s (-p names their folder)\n",
                    folder, name, strerror(errno));
            return false;
        }
    return true;
}

// A list option given again adds to the list, as its commas would: *list
// points to the whole, kept in *joined.  False if there is no memory for it.
bool add_to_list(const char **list, char **joined, const char *more) {
    // Until the option is first given, *list may be a default such as "glibc", a literal that must
    // be replaced and not added to. A null *joined tells that first time.
    if (*joined == nullptr) {
        *list = more;
        *joined = strdup(more);
        return *joined != nullptr;
    }
    const size_t had = strlen(*joined), added = strlen(more);
    // Room for the old list, a comma, the addition and a null: "glibc" and "jemalloc" need 5 + 1 +
    // 8 + 1 = 15 bytes. When realloc() fails, the old block is still valid and still held by
    // *joined, so that is changed only after success.
    char *grown = static_cast<char *>(realloc(*joined, had + 1 + added + 1));
    if (grown == nullptr)
        return false;
    grown[had] = ',';
    memcpy(grown + had + 1, more, added + 1);
    *joined = grown;
    *list = grown;
    return true;
}

bool read_allocators(const char *value, Options *options) {
    if (add_to_list(&options->allocators, &options->joined_allocators, value))
        return true;
    fprintf(stderr, "memkit: no memory for the option '-a'\n");
    return false;
}

// A number that is too large is told apart from what is no number: digits that fail to parse get
// the first message, while "12x", an empty value and a parsed 0 get the second.
bool read_size(const char *value, Options *options) {
    options->experiments_given = true;
    const bool parsed = parse_below(value, kib_limit, &options->kib);
    // Digits alone, and still refused: too many of them.
    const bool digits = *value != '\0' && strspn(value, "0123456789") == strlen(value);
    if (!parsed && digits) {
        fprintf(stderr, "memkit: the size is too large, 2^64 bytes or more: '%s'\n", value);
        return false;
    }
    if (!parsed || options->kib == 0) {
        fprintf(stderr, "memkit: the size is a whole number of KiB, at least 1: '%s'\n", value);
        return false;
    }
    return true;
}

// The value is not copied, and a later -p replaces an earlier one. An empty or overlong name
// passes here and is refused by probes_folder().
bool read_probes(const char *value, Options *options) {
    options->experiments_given = true;
    options->probes = value;
    return true;
}

bool read_form(const char *value, Options *options) {
    if (form_named(value, &options->form))
        return true;
    fprintf(stderr, "memkit: the form is table, csv, json or svg: '%s'\n", value);
    return false;
}

bool read_experiments(const char *value, Options *options) {
    options->experiments_given = true;
    if (!add_to_list(&options->experiments, &options->joined_experiments, value)) {
        fprintf(stderr, "memkit: no memory for the option '-e'\n");
        return false;
    }
    // Only this option's own value is searched, as the lists joined before it have been through
    // the same check. The name found ends where length says, perhaps at a comma and not at a null,
    // hence the %.*s below.
    size_t length = 0;
    const char *unknown = unknown_name(value, &length);
    if (unknown == nullptr)
        return true;
    char names[256];
    fprintf(stderr, "memkit: no experiment is named '%.*s'; they are %s\n",
            static_cast<int>(length), unknown, experiment_names(names, sizeof names));
    return false;
}

bool read_jobs(const char *value, Options *options) {
    options->experiments_given = true;
    std::uint64_t jobs = 0;
    // The limit itself is refused, so INT_MAX is the largest value and the cast below keeps it
    // whole. The sum is made in 64 bits because INT_MAX + 1 would overflow an int. 0 is refused,
    // since in Options it stands for as many as the CPUs.
    if (!parse_below(value, INT_MAX + std::uint64_t{1}, &jobs) || jobs == 0) {
        fprintf(stderr, "memkit: -j takes a whole number of probes, at least 1: '%s'\n", value);
        return false;
    }
    options->jobs = static_cast<int>(jobs);
    return true;
}

// The limit is one past the largest value taken, so 1000000 passes and 1000001 does not.
bool read_wait(const char *value, Options *options) {
    options->experiments_given = true;
    // A million seconds, some eleven days, is as long as anyone would wait.
    if (parse_below(value, 1000001, &options->wait) && options->wait != 0)
        return true;
    fprintf(stderr, "memkit: -w takes a whole number of seconds, from 1 to 1000000: '%s'\n", value);
    return false;
}

// 3600000 ms are 3600 s, the hour. 0 must be refused: in Options it means that no -i was given,
// and read_options() tests for just that.
bool read_interval(const char *value, Options *options) {
    // An hour between samples is as long as anyone would wait.
    if (parse_below(value, 3600001, &options->interval) && options->interval != 0)
        return true;
    fprintf(stderr, "memkit: -i takes a whole number of milliseconds, from 1 to 3600000: '%s'\n",
            value);
    return false;
}

bool read_mode(const char *value, Options *options) {
    if (strcmp(value, "pauses") == 0 || strcmp(value, "time") == 0) {
        options->mode = value;
        return true;
    }
    fprintf(stderr, "memkit: -m takes pauses or time: '%s'\n", value);
    return false;
}

// An empty name is refused here, so a to that is not null always names something.
bool read_to(const char *value, Options *options) {
    if (*value != '\0') {
        options->to = value;
        return true;
    }
    fprintf(stderr, "memkit: -o names a file, and '' names none\n");
    return false;
}

// One of memkit's options, as getopt_long takes it, the usage line and
// --help show it, and its value is read.
struct Choice {
    // A long option returns this letter too, so both spellings lead to the same entry. No two
    // entries may share one, and '?' and ':' are taken by getopt_long() for its errors.
    char letter;
    const char *long_name; // or null; --help shows an option by it if it has one
    const char *value;     // its value in the usage line; null: it takes none
    const char *shown;     // its value in --help
    const char *help;      // lines of --help, without the last newline
    bool names_after;      // --help follows it with the experiments' names
    bool usage_after;      // a value refused is followed by the usage line
    bool (*read)(const char *value, Options *options); // false after a message; null: --help
};

// The order here is the order in the usage line and in --help. An entry with a read function must
// also have a value, or getopt_long() would hand that function a null optarg.
constexpr Choice choices[] = {
    {'a', nullptr, "ALLOCATOR,...", "LIST",
     "the allocators to run the probes under, comma-separated, or\n"
     "given again to add to the list:\n"
     "glibc (the default: nothing preloaded), jemalloc, tcmalloc,\n"
     "mimalloc (Debian's libraries) or the path of a shared object",
     false, false, read_allocators},
    {'s', nullptr, "KIB", "KIB", "how much each probe obtains, in KiB (default 65536)", false,
     false, read_size},
    {'p', nullptr, "DIR", "DIR",
     "the folder of the probes (default: ../libexec/runbound from\n"
     "this program's folder, or this program's folder itself)",
     false, false, read_probes},
    {'f', nullptr, "table|csv|json|svg", "FORM", "table (default), csv, json or svg (a picture)",
     false, false, read_form},
    {'e', nullptr, "EXPERIMENT,...", "LIST",
     "the experiments to run, by name, separated by commas or given\n"
     "again (default: all; the baseline runs always):",
     true, false, read_experiments},
    {'j', nullptr, "N", "N",
     "run up to N probes at once (default: as many as the CPUs\n"
     "this process may use), fewer while what they would obtain\n"
     "together is more than the memory available; -j 1 runs them\n"
     "one after another",
     false, true, read_jobs},
    {'w', nullptr, "SECONDS", "SECONDS",
     "how long a probe may take to reach each pause and to end\n"
     "after its last, and 1 s more for each 8 MiB it obtains\n"
     "(default 5)",
     false, true, read_wait},
    {'i', nullptr, "MS", "MS",
     "with a command: sample it every MS milliseconds (default: 10,\n"
     "or 100 times as long as a sample takes, whichever is longer)",
     false, true, read_interval},
    {'m', nullptr, "pauses|time", "MODE",
     "with a command: measure it at its pauses, as the probes are,\n"
     "or over time (default: at its pauses if the program holds the\n"
     "kit's banner, as one built with the helpers does)",
     false, true, read_mode},
    {'o', nullptr, "FILE", "FILE",
     "with a command: its standard output to FILE (default: to\n"
     "memkit's standard error)",
     false, false, read_to},
    {'h', "help", nullptr, nullptr, "this text", false, false, nullptr},
};
constexpr int choice_count = sizeof choices / sizeof *choices;

// The options that take a value, in lines of at most 80 columns.
void print_usage(FILE *to) {
    constexpr char start[] = "Usage: memkit";
    constexpr int indent = sizeof start - 1;
    fputs(start, to);
    size_t column = indent;
    for (const Choice &choice : choices) {
        if (choice.value == nullptr)
            continue;
        // What the format below prints: six characters and the value. After "Usage: memkit" (13
        // columns), -a takes 19, -s and -p 9 each and -f 24, which makes 74; -e would need 20
        // more, so it starts a new line at column 13.
        const size_t width = strlen(" [-x ]") + strlen(choice.value);
        if (column + width > 80) {
            fprintf(to, "\n%*s", indent, "");
            column = indent;
        }
        fprintf(to, " [-%c %s]", choice.letter, choice.value);
        column += width;
    }
    constexpr char command[] = " [[--] COMMAND [ARG...]]";
    if (column + strlen(command) > 80)
        fprintf(to, "\n%*s", indent, "");
    fputs(command, to);
    fputc('\n', to);
}

// Each option's name and value, then its help beside them from this column,
// or below them when they are too wide.
constexpr int help_column = 11;

// Goes to standard output, as it was asked for, while the usage line after an error goes to
// standard error.
void print_help() {
    print_usage(stdout);
    fputs("\n"
          "Runs the memory kit's probes, reads each one's map at its pause and\n"
          "prints what it added, less the baseline of null.  Given a command,\n"
          "runs it under each allocator in turn and measures its process tree\n"
          "at its pauses or over time.\n\n",
          stdout);
    for (const Choice &choice : choices) {
        char name[32];
        if (choice.long_name != nullptr)
            snprintf(name, sizeof name, "--%s", choice.long_name);
        else
            snprintf(name, sizeof name, "-%c %s", choice.letter, choice.shown);
        // The 4 are two spaces before the name and at least two after it. "-a LIST" has 7
        // characters, and 7 + 4 = 11 just fits; "-w SECONDS" has 10, so its help starts on the
        // next line.
        if (static_cast<int>(strlen(name)) + 4 <= help_column)
            printf("  %-*s", help_column - 2, name);
        else
            printf("  %s\n%*s", name, help_column, "");
        // Printed a character at a time so that each newline within the help can be followed by
        // the indent of its column.
        for (const char *line = choice.help; *line != '\0'; line++)
            if (*line != '\n')
                putchar(*line);
            else
                printf("\n%*s", help_column, "");
        if (choice.names_after) {
            char names[256];
            printf("\n%*s%s", help_column, "", experiment_names(names, sizeof names));
        }
        putchar('\n');
    }
    fputs("\nExit status: 0; 1 for an error; 2 when blocks could not be obtained.\n"
          "With a command: its status, run under one allocator; under several, 0\n"
          "if every run ended with 0, else the first other; 126 or 127 if it\n"
          "cannot be run.\n",
          stdout);
}

} // namespace

int read_options(int argc, char **argv, Options *options) {
    // getopt_long's letters, each with a colon if it takes a value, after a
    // colon of their own so that a missing value is told from an unknown option.
    char letters[2 + 2 * choice_count + 1];
    // The one entry more than there are choices stays all zero, which is how getopt_long() knows
    // the end of the table.
    option long_options[choice_count + 1] = {};
    int length = 0, long_count = 0;
    // A leading + ends the options at the first operand, the command's name,
    // so that its own options are its own.
    letters[length++] = '+';
    // The colon counts as the mark for missing values only when it comes first or right after the
    // +, so these two must keep their order.
    letters[length++] = ':';
    for (const Choice &choice : choices) {
        letters[length++] = choice.letter;
        if (choice.value != nullptr)
            letters[length++] = ':';
        // With a null flag, getopt_long() returns the entry's last member, here the letter, just
        // as for the short option.
        if (choice.long_name != nullptr)
            long_options[long_count++] = {choice.long_name,
                                          choice.value != nullptr ? required_argument : no_argument,
                                          nullptr, choice.letter};
    }
    letters[length] = '\0';
    // Silences getopt_long()'s own messages, as the loop prints memkit's.
    opterr = 0;
    int letter = 0;
    while ((letter = getopt_long(argc, argv, letters, long_options, nullptr)) != -1) {
        if (letter == '?' || letter == ':') {
            // optopt is 0 for an unknown long option, which is then shown as it was typed, from
            // the argument just passed. For a short one optopt is needed, since several may share
            // an argument and optind may not have moved past it yet.
            char short_name[3] = {'-', static_cast<char>(optopt), '\0'};
            fprintf(stderr,
                    letter == '?' ? "memkit: unknown option '%s'\n"
                                  : "memkit: option '%s' needs a value\n",
                    optopt != 0 ? short_name : argv[optind - 1]);
            print_usage(stderr);
            return 1;
        }
        // Needs no bound: the errors were dealt with above, and any other letter returned came
        // from this same table.
        const Choice *choice = choices;
        while (choice->letter != letter)
            choice++;
        // Help ends the reading at once: options before it have been read and may already have
        // failed, while those after it are not looked at.
        if (choice->read == nullptr) {
            print_help();
            return 0;
        }
        if (!choice->read(optarg, options)) {
            if (choice->usage_after)
                print_usage(stderr);
            return 1;
        }
    }
    // argv ends with a null, and so does the command. In "memkit -a jemalloc ls -l" it starts at
    // ls, and -l is left to ls.
    if (optind < argc)
        options->command = argv + optind;
    // No flag records these three options; a value other than the default does. This holds because
    // their readers refuse whatever would equal the default.
    const bool for_command =
        options->mode != nullptr || options->interval != 0 || options->to != nullptr;
    // -a and -f serve both uses, so their readers do not set experiments_given.
    if (options->command != nullptr && options->experiments_given) {
        fprintf(stderr, "memkit: -s, -p, -e, -w and -j are the experiments'; a command takes "
                        "-a, -f, -i, -m and -o\n");
        print_usage(stderr);
        return 1;
    }
    if (options->command == nullptr && for_command) {
        fprintf(stderr, "memkit: -i, -m and -o are a command's, and none is given\n");
        print_usage(stderr);
        return 1;
    }
    // Neither help nor an error: the caller goes on with the options read.
    return -1;
}

bool probes_folder(const Options &options, char *folder) {
    // An empty name would be joined to theirs as the root folder.
    if (options.probes != nullptr && *options.probes == '\0') {
        fprintf(stderr, "memkit: -p names the probes' folder, and '' names none\n");
        return false;
    }
    // A name of PATH_MAX - 1 bytes is the longest that fits folder with its null, which the copy
    // below takes along.
    if (options.probes != nullptr && strlen(options.probes) >= PATH_MAX) {
        fprintf(stderr, "memkit: the probes' folder has too long a name\n");
        return false;
    }
    if (options.probes != nullptr)
        memcpy(folder, options.probes, strlen(options.probes) + 1);
    else if (!find_probes(folder))
        return false;
    // Done for a folder given with -p as well as for one found; with no -e the list is null and
    // the probes of all experiments are tested.
    return check_probes(folder, options.experiments);
}
