// The facts of the machine that change what the probes measure, and those
// that bound how many of them may run at once.
#ifndef KIT_MACHINE_H
#define KIT_MACHINE_H

#include <cstdint>

struct Machine {
    char kernel[144];    // the system and its release, as uname gives them
    char libc[32];       // the C library and its version
    long page_size;      // bytes
    char huge_pages[16]; // the transparent huge pages setting, or "unknown"
};

void read_machine(Machine *machine);

// The CPUs this process may run on, at least 1.
int usable_cpus();

// What the machine's memory has available (MemAvailable), in KiB.
std::uint64_t available_kib();

// The room that the memory cgroups of this process leave it, in KiB: the
// least, over its cgroup and those above it, of cgroup v2's memory.max less
// memory.current, or v1's memory.limit_in_bytes less memory.usage_in_bytes;
// UINT64_MAX where none is limited.  The files are read under root ("" for
// the machine's own /proc and cgroup mounts), where a test may set others.
std::uint64_t cgroup_room_kib(const char *root);

// How many processes and threads more this user may start under its limit
// (RLIMIT_NPROC), as /proc counts those it runs; UINT64_MAX where the limit
// does not hold, as for root.
std::uint64_t task_room();

// The descriptors this process has open, as /proc/self/fd lists them; 0
// where it cannot be read.
int open_descriptors();

// The OOM killer's kills on this machine so far (oom_kill of /proc/vmstat);
// 0 where it is not counted.
std::uint64_t oom_kills();

#endif
