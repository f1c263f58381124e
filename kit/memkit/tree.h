// A command's process tree as /proc shows it: the command, every descendant
// still running, and the orphans of it that the kernel gave to memkit, its
// subreaper; and the tree's figures summed at one moment.
#ifndef KIT_MEMKIT_TREE_H
#define KIT_MEMKIT_TREE_H

#include "row.h"

#include <sys/types.h>

// The most processes of a tree that are measured at once.
constexpr int max_tree = 1024;

// The processes of the tree of root, root first, and then memkit's own
// children other than root: with memkit the subreaper, an orphan of the
// command is one of them.  Their number, at most room.
int tree_of(pid_t root, pid_t *pids, int room);

// What the tree holds at one moment: the figures of each process summed
// (Pss the fair share of the pages that its processes share), the processes
// measured, and the largest VmHWM among them.
struct TreeFigures {
    long figures[figure_count];
    int processes;
    long vm_hwm_kb;
};

// Measures the count processes of pids; one that has ended meanwhile is
// left out.  False if none could be measured.
bool measure_tree(const pid_t *pids, int count, TreeFigures *tree);

#endif
