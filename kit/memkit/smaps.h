// Reading what a process holds from /proc: which of its mappings the probe
// added, and their smaps fields summed; the fields of the whole process:
// its VmSize, its page tables, its shared memory and its faults.
#ifndef KIT_MEMKIT_SMAPS_H
#define KIT_MEMKIT_SMAPS_H

#include "row.h"

#include <cstdio>
#include <sys/types.h>

// The descriptors that measure() holds open at once: maps, smaps, status,
// stat and smaps_rollup.
constexpr int measure_descriptors = 5;

// Every figure of the process pid, and the smaps fields of its [stack] alone
// in stack; false if any of its files cannot be read.
bool measure(pid_t pid, long *figures, long *stack);

// The same from the text of the files themselves.  A mapping is the probe's
// when it is the [heap], anonymous ([anon:NAME] included) or a file that no
// mapping in maps may run: the program, its libraries, the stack and the
// kernel's own mappings are not.  Of those, the ones that may be neither read
// nor written are also reserved.  The [stack]'s fields go to stack instead.
// Each false if the text is not that.
bool sum_smaps(FILE *maps, FILE *smaps, long *figures, long *stack);
// A "NAME: N kB" line of /proc/PID/status or smaps_rollup, or -1.
long status_field(FILE *status, const char *name);
// Field place of /proc/PID/stat, counted from 1, from the third on, or -1.
long stat_field_of(FILE *stat, int place);

#endif
