// The keeper's watch over its runner, from its first wait to its end.  It
// makes its system calls itself, with no C library, so that the keeper can
// let go of all of the runner's address space but its program.
#ifndef RUNNER_WATCH_H
#define RUNNER_WATCH_H

#include <cstdint>
#include <ctime>
#include <sys/types.h>

// What the runner tells its keeper: when the deadline comes, once it is
// armed; and, as it ends on its own, that the group is to be left alone.
struct Word {
    enum Kind { deadline, leave } kind = deadline;
    timespec at = {};
};

// Addresses from start to end, page-aligned.
struct Span {
    uintptr_t start = 0;
    uintptr_t end = 0;
};

struct Watch {
    pid_t runner = -1;
    int runner_fd = -1; // the runner's pidfd: readable once it has ended
    int words_fd = -1;  // the keeper's end of the runner's words, non-blocking
    // All that the watch needs of the address space: the program, and the
    // keeper's own stack.  Standing alone, which it can only where
    // watch_stands_alone, it unmaps the rest first.
    Span program;
    Span stack;
    bool stand_alone = false;
};

// Where the watch makes its system calls itself, and can stand alone.
constexpr bool watch_stands_alone =
#if defined(__x86_64__)
    true;
#else
    false;
#endif

// Until the runner has ended, then _exit.
[[noreturn]] void watch_runner(const Watch &watch);

#endif
