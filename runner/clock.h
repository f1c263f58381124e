// Times on CLOCK_MONOTONIC, as the runner and its keeper compare them.
#ifndef RUNNER_CLOCK_H
#define RUNNER_CLOCK_H

#include <ctime>

// Static: the keeper's watch must have copies of its own, built as it is,
// and a file may use one of them alone.
[[maybe_unused]] static inline bool earlier(const timespec &a, const timespec &b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// From now to later; nothing once later has come.
[[maybe_unused]] static inline timespec until(const timespec &later, const timespec &now) {
    if (!earlier(now, later))
        return {};
    timespec left = {later.tv_sec - now.tv_sec, later.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0) {
        left.tv_sec--;
        left.tv_nsec += 1000000000;
    }
    return left;
}

#endif
