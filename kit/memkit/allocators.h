// The allocators that the report runs its probes under: glibc's own, or a
// library preloaded into the probes alone.
#ifndef KIT_ALLOCATORS_H
#define KIT_ALLOCATORS_H

#include <climits>
#include <cstddef>
#include <cstdio>

constexpr int max_allocators = 8;

struct Allocator {
    char name[PATH_MAX];    // as the rows show it: "glibc", "jemalloc", or the path given
    char library[PATH_MAX]; // what LD_PRELOAD names, absolute; empty for glibc
    unsigned long major, minor, inode; // the library's file, as maps shows it
};

// Where Debian's packages put their shared libraries on this system: the
// multiarch folder, such as /usr/lib/x86_64-linux-gnu.
const char *library_folder();

// Reads a comma-separated list of allocators: glibc, the short names of the
// libraries that Debian packages (jemalloc, tcmalloc, mimalloc), looked for in
// folder, or a path (anything with a slash) to a shared object for this
// machine.  Fills allocators[] and *count; false, after a message on standard
// error, for an empty or unknown name, a library not installed (naming its
// package), a file that the dynamic loader could not preload, the same one
// twice, or more than max_allocators.
bool find_allocators(const char *list, const char *folder, Allocator *allocators, int *count);

// Whether a process, by the text of its /proc/PID/maps, has the allocator's
// library mapped: the dynamic loader only warns when it cannot preload one.
bool holds_library(FILE *maps, const Allocator &allocator);

// The environment of a probe run under allocator: environment without its
// LD_PRELOAD, then LD_PRELOAD=library unless the allocator is glibc's.
// entries has room for environment_size(environment) + 2 pointers, preload
// for the new entry.  Returns entries, ended by a null.
char **probe_environment(char *const *environment, const Allocator &allocator, char **entries,
                         char *preload, size_t preload_size);
int environment_size(char *const *environment);

// Whether the environment sets any of glibc's allocator's tunables, which
// glibc reads whatever allocator is preloaded, and no other allocator does.
bool sets_glibc_malloc(char *const *environment);

#endif
