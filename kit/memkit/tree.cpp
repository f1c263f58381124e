#include "tree.h"

#include "smaps.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

namespace {

// Adds the children that /proc/PID/task/TID/children lists for every
// thread of pid, and returns the new count.
int add_children(pid_t pid, pid_t *pids, int count, int room) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", pid);
    DIR *tasks = opendir(path);
    if (tasks == nullptr)
        return count;
    const dirent *task = nullptr;
    // One thread reads the folder: readdir_r() is deprecated.
    // cppcheck-suppress readdirCalled
    while (count < room && (task = readdir(tasks)) != nullptr) {
        if (task->d_name[0] < '0' || task->d_name[0] > '9')
            continue;
        char children_path[320];
        snprintf(children_path, sizeof children_path, "/proc/%d/task/%s/children", pid,
                 task->d_name);
        FILE *children = fopen(children_path, "re");
        if (children == nullptr)
            continue;
        // "PID PID ... ": as many as a tree holds, and a few more.
        char text[8192];
        const size_t length = fread(text, 1, sizeof text - 1, children);
        fclose(children);
        text[length] = '\0';
        char *end = text;
        for (const char *at = text; count < room; at = end) {
            const long child = strtol(at, &end, 10);
            if (end == at)
                break;
            bool known = false;
            for (int seen = 0; seen < count && !known; seen++)
                known = pids[seen] == static_cast<pid_t>(child);
            if (!known)
                pids[count++] = static_cast<pid_t>(child);
        }
    }
    closedir(tasks);
    return count;
}

// VmHWM of /proc/PID/status in kB: -1 where it cannot be read.
long vm_hwm_of(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE *status = fopen(path, "re");
    if (status == nullptr)
        return -1;
    const long kb = status_field(status, "VmHWM:");
    fclose(status);
    return kb;
}

} // namespace

int tree_of(pid_t root, pid_t *pids, int room) {
    if (room < 1)
        return 0;
    int count = 0;
    pids[count++] = root;
    // memkit's children after the root: orphans of the tree.
    const int from_us = add_children(getpid(), pids, count, room);
    count = from_us;
    // Breadth first: every process found is looked at for children in turn.
    for (int at = 0; at < count && count < room; at++)
        count = add_children(pids[at], pids, count, room);
    return count;
}

bool measure_tree(const pid_t *pids, int count, TreeFigures *tree) {
    *tree = TreeFigures{};
    for (int at = 0; at < count; at++) {
        long figures[figure_count] = {};
        long stack[figure_count] = {}; // left out, as a probe's is
        if (!measure(pids[at], figures, stack))
            continue;
        const long hwm = vm_hwm_of(pids[at]);
        for (int figure = 0; figure < figure_count; figure++)
            tree->figures[figure] += figures[figure];
        if (hwm > tree->vm_hwm_kb)
            tree->vm_hwm_kb = hwm;
        tree->processes++;
    }
    return tree->processes > 0;
}
