#include "options.h"

#include "experiments.h"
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

constexpr const char usage[] =
    "Usage: memkit [-a ALLOCATOR,...] [-s KIB] [-p DIR] [-f table|csv|json|svg]\n"
    "              [-e EXPERIMENT,...] [-j N] [-w SECONDS]\n";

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

bool check_probes(const char *folder, const char *chosen) {
    const Experiments experiments = all_experiments();
    for (int experiment = 0; experiment < experiments.count; experiment++)
        for (int run = 0; is_chosen(experiments.first[experiment], chosen) &&
                          run < experiments.first[experiment].run_count;
             run++) {
            const char *name = experiments.first[experiment].runs[run].probe;
            char path[PATH_MAX];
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
    if (*joined == nullptr) {
        *list = more;
        *joined = strdup(more);
        return *joined != nullptr;
    }
    const size_t had = strlen(*joined), added = strlen(more);
    char *grown = static_cast<char *>(realloc(*joined, had + 1 + added + 1));
    if (grown == nullptr)
        return false;
    grown[had] = ',';
    memcpy(grown + had + 1, more, added + 1);
    *joined = grown;
    *list = grown;
    return true;
}

} // namespace

int read_options(int argc, char **argv, Options *options) {
    constexpr option long_options[] = {{"help", no_argument, nullptr, 'h'},
                                       {nullptr, 0, nullptr, 0}};
    int option = 0;
    opterr = 0;
    char names[256];
    experiment_names(names, sizeof names);
    while ((option = getopt_long(argc, argv, ":a:s:p:f:e:j:w:h", long_options, nullptr)) != -1) {
        if (option == 'h') {
            printf("%s\n"
                   "Runs the memory kit's probes, reads each one's map at its pause and\n"
                   "prints what it added, less the baseline of null.\n\n"
                   "  -a LIST  the allocators to run the probes under, comma-separated, or\n"
                   "           given again to add to the list:\n"
                   "           glibc (the default: nothing preloaded), jemalloc, tcmalloc,\n"
                   "           mimalloc (Debian's libraries) or the path of a shared object\n"
                   "  -s KIB   how much each probe obtains, in KiB (default 65536)\n"
                   "  -p DIR   the folder of the probes (default: ../libexec/runbound from\n"
                   "           this program's folder, or this program's folder itself)\n"
                   "  -f FORM  table (default), csv, json or svg (a picture)\n"
                   "  -e LIST  the experiments to run, by name, separated by commas or given\n"
                   "           again (default: all; the baseline runs always):\n"
                   "           %s\n"
                   "  -j N     run up to N probes at once (default: as many as the CPUs\n"
                   "           this process may use), fewer while what they would obtain\n"
                   "           together is more than the memory available; -j 1 runs them\n"
                   "           one after another\n"
                   "  -w SECONDS\n"
                   "           how long a probe may take to reach each pause and to end\n"
                   "           after its last, and 1 s more for each 8 MiB it obtains\n"
                   "           (default 5)\n"
                   "  --help   this text\n\n"
                   "Exit status: 0; 1 for an error; 2 when blocks could not be obtained.\n",
                   usage, names);
            return 0;
        }
        if (option == 's') {
            const bool parsed = parse_below(optarg, kib_limit, &options->kib);
            // Digits alone, and still refused: too many of them.
            const bool digits = *optarg != '\0' && strspn(optarg, "0123456789") == strlen(optarg);
            if (!parsed && digits) {
                fprintf(stderr, "memkit: the size is too large, 2^64 bytes or more: '%s'\n",
                        optarg);
                return 1;
            }
            if (!parsed || options->kib == 0) {
                fprintf(stderr, "memkit: the size is a whole number of KiB, at least 1: '%s'\n",
                        optarg);
                return 1;
            }
        }
        if ((option == 'a' &&
             !add_to_list(&options->allocators, &options->joined_allocators, optarg)) ||
            (option == 'e' &&
             !add_to_list(&options->experiments, &options->joined_experiments, optarg))) {
            fprintf(stderr, "memkit: no memory for the option '-%c'\n", option);
            return 1;
        }
        if (option == 'p')
            options->probes = optarg;
        std::uint64_t jobs = 0;
        if (option == 'j' &&
            (!parse_below(optarg, INT_MAX + std::uint64_t{1}, &jobs) || jobs == 0)) {
            fprintf(stderr, "memkit: -j takes a whole number of probes, at least 1: '%s'\n%s",
                    optarg, usage);
            return 1;
        }
        if (option == 'j')
            options->jobs = static_cast<int>(jobs);
        // A million seconds, some eleven days, is as long as anyone would wait.
        if (option == 'w' &&
            (!parse_below(optarg, 1000001, &options->wait) || options->wait == 0)) {
            fprintf(stderr,
                    "memkit: -w takes a whole number of seconds, from 1 to 1000000: '%s'\n%s",
                    optarg, usage);
            return 1;
        }
        size_t length = 0;
        const char *unknown = option == 'e' ? unknown_name(optarg, &length) : nullptr;
        if (unknown != nullptr) {
            fprintf(stderr, "memkit: no experiment is named '%.*s'; they are %s\n",
                    static_cast<int>(length), unknown, names);
            return 1;
        }
        if (option == 'f' && !form_named(optarg, &options->form)) {
            fprintf(stderr, "memkit: the form is table, csv, json or svg: '%s'\n", optarg);
            return 1;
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

bool probes_folder(const Options &options, char *folder) {
    // An empty name would be joined to theirs as the root folder.
    if (options.probes != nullptr && *options.probes == '\0') {
        fprintf(stderr, "memkit: -p names the probes' folder, and '' names none\n");
        return false;
    }
    if (options.probes != nullptr && strlen(options.probes) >= PATH_MAX) {
        fprintf(stderr, "memkit: the probes' folder has too long a name\n");
        return false;
    }
    if (options.probes != nullptr)
        memcpy(folder, options.probes, strlen(options.probes) + 1);
    else if (!find_probes(folder))
        return false;
    return check_probes(folder, options.experiments);
}
