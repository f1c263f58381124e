#include "machine.h"

#include "helpers.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <gnu/libc-version.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

void read_machine(Machine *machine) {
    struct utsname system {};
    if (uname(&system) == 0)
        snprintf(machine->kernel, sizeof machine->kernel, "%s %s", system.sysname, system.release);
    else
        snprintf(machine->kernel, sizeof machine->kernel, "unknown");
    snprintf(machine->libc, sizeof machine->libc, "glibc %s", gnu_get_libc_version());
    machine->page_size = sysconf(_SC_PAGESIZE);
    HugePagesSetting setting{};
    // A read that succeeds with an empty choice counts as unknown too.
    const bool known = read_huge_pages_setting(&setting) && setting.chosen[0] != '\0';
    snprintf(machine->huge_pages, sizeof machine->huge_pages, "%s",
             known ? setting.chosen : "unknown");
}

int usable_cpus() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0)
        return 1;
    const int count = CPU_COUNT(&cpus);
    return count > 0 ? count : 1;
}

namespace {

// The number after name at the start of a line of the file, as "NAME N";
// false if there is none.
bool field_of(const char *path, const char *name, unsigned long long *value) {
    FILE *file = fopen(path, "re");
    char line[256];
    const size_t length = strlen(name);
    bool found = false;
    while (file != nullptr && !found && fgets(line, sizeof line, file) != nullptr) {
        char *end = nullptr;
        if (strncmp(line, name, length) == 0)
            *value = strtoull(line + length, &end, 10);
        found = end != nullptr && end != line + length;
    }
    if (file != nullptr)
        fclose(file);
    return found;
}

} // namespace

std::uint64_t available_kib() {
    unsigned long long kib = 0;
    if (field_of("/proc/meminfo", "MemAvailable:", &kib))
        return kib;
    struct sysinfo machine {};
    sysinfo(&machine);
    return (std::uint64_t{machine.freeram} + machine.bufferram) * machine.mem_unit / 1024;
}

namespace {

// Where a cgroup hierarchy is mounted, and which of its folders is there.
struct Hierarchy {
    char path[PATH_MAX];  // the process's cgroup in it, as /proc/self/cgroup says
    char mount[PATH_MAX]; // where it is mounted, under the root
    char top[PATH_MAX];   // the folder of the hierarchy at the mount
    bool found;
};

// Whether the comma-separated list holds the word.
bool lists(const char *list, const char *word) {
    const size_t length = strlen(word);
    for (const char *at = list; *at != '\0';) {
        const size_t part = strcspn(at, ",");
        if (part == length && strncmp(at, word, length) == 0)
            return true;
        at += part;
        if (*at == ',')
            at++;
    }
    return false;
}

// The cgroup of the process in v2's hierarchy ("0::PATH") and in v1's
// memory controller's ("N:...,memory,...:PATH").
void read_cgroups(const char *root, Hierarchy *v2, Hierarchy *v1) {
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/proc/self/cgroup", root);
    FILE *file = fopen(path, "re");
    char line[PATH_MAX + 128];
    while (file != nullptr && fgets(line, sizeof line, file) != nullptr) {
        line[strcspn(line, "\n")] = '\0';
        char *controllers = strchr(line, ':');
        char *cgroup = controllers == nullptr ? nullptr : strchr(controllers + 1, ':');
        if (cgroup == nullptr)
            continue;
        *controllers++ = '\0';
        *cgroup++ = '\0';
        Hierarchy *hierarchy = strcmp(line, "0") == 0 && *controllers == '\0' ? v2
                               : lists(controllers, "memory")                 ? v1
                                                                              : nullptr;
        if (hierarchy != nullptr)
            snprintf(hierarchy->path, sizeof hierarchy->path, "%s", cgroup);
    }
    if (file != nullptr)
        fclose(file);
}

// Where each is mounted: /proc/self/mountinfo's lines are "ID PARENT DEV
// TOP MOUNT OPTIONS... - TYPE SOURCE SUPER-OPTIONS".
void read_mounts(const char *root, Hierarchy *v2, Hierarchy *v1) {
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/proc/self/mountinfo", root);
    FILE *file = fopen(path, "re");
    char line[3 * PATH_MAX];
    while (file != nullptr && fgets(line, sizeof line, file) != nullptr) {
        line[strcspn(line, "\n")] = '\0';
        char *words[5] = {};
        char *save = nullptr;
        char *word = strtok_r(line, " ", &save);
        for (int at = 0; word != nullptr && at < 5; at++, word = strtok_r(nullptr, " ", &save))
            words[at] = word;
        while (word != nullptr && strcmp(word, "-") != 0)
            word = strtok_r(nullptr, " ", &save);
        char *type = word == nullptr ? nullptr : strtok_r(nullptr, " ", &save);
        char *source = type == nullptr ? nullptr : strtok_r(nullptr, " ", &save);
        char *options = source == nullptr ? nullptr : strtok_r(nullptr, " ", &save);
        if (options == nullptr || words[4] == nullptr)
            continue;
        Hierarchy *hierarchy = strcmp(type, "cgroup2") == 0                              ? v2
                               : strcmp(type, "cgroup") == 0 && lists(options, "memory") ? v1
                                                                                         : nullptr;
        if (hierarchy == nullptr || hierarchy->found)
            continue;
        snprintf(hierarchy->mount, sizeof hierarchy->mount, "%s%s", root, words[4]);
        snprintf(hierarchy->top, sizeof hierarchy->top, "%s", words[3]);
        hierarchy->found = true;
    }
    if (file != nullptr)
        fclose(file);
}

// The number a file of a cgroup holds; false for none, or for "max".
bool number_in(const char *folder, const char *name, std::uint64_t *value) {
    char path[2 * PATH_MAX];
    snprintf(path, sizeof path, "%s/%s", folder, name);
    FILE *file = fopen(path, "re");
    char text[64] = {};
    const bool read = file != nullptr && fgets(text, sizeof text, file) != nullptr;
    if (file != nullptr)
        fclose(file);
    char *end = nullptr;
    if (!read || !isdigit(static_cast<unsigned char>(text[0])))
        return false;
    *value = strtoull(text, &end, 10);
    return *end == '\n' || *end == '\0';
}

// The least room, in bytes, that the cgroup's folder and those above it up to
// the mount leave: limit less what is used.
std::uint64_t room_in(const Hierarchy &hierarchy, const char *limit, const char *usage) {
    if (!hierarchy.found || hierarchy.path[0] != '/')
        return UINT64_MAX;
    // The cgroup's path from the folder at the mount, which is "/" but in a
    // mount of part of the hierarchy.
    const char *below = hierarchy.path;
    const size_t top = strlen(hierarchy.top);
    if (strcmp(hierarchy.top, "/") != 0 && strncmp(below, hierarchy.top, top) == 0 &&
        (below[top] == '/' || below[top] == '\0'))
        below += top;
    char folder[2 * PATH_MAX];
    snprintf(folder, sizeof folder, "%s%s", hierarchy.mount, strcmp(below, "/") == 0 ? "" : below);
    const size_t mount = strlen(hierarchy.mount);
    std::uint64_t room = UINT64_MAX;
    for (;;) {
        std::uint64_t most = 0, used = 0;
        if (number_in(folder, limit, &most) && number_in(folder, usage, &used)) {
            const std::uint64_t left = used < most ? most - used : 0;
            room = left < room ? left : room;
        }
        char *slash = strrchr(folder, '/');
        if (slash == nullptr || static_cast<size_t>(slash - folder) < mount)
            break;
        *slash = '\0';
    }
    return room;
}

} // namespace

std::uint64_t cgroup_room_kib(const char *root) {
    // Some 24 KiB of paths, too much for a stack that ulimit -s keeps to the
    // 64 KiB that memkit asks for: calloc() makes them.  Without them no
    // limit is known.
    auto *hierarchies = static_cast<Hierarchy *>(calloc(2, sizeof(Hierarchy)));
    if (hierarchies == nullptr)
        return UINT64_MAX;
    Hierarchy &v2 = hierarchies[0], &v1 = hierarchies[1];
    read_cgroups(root, &v2, &v1);
    read_mounts(root, &v2, &v1);
    const std::uint64_t unified = room_in(v2, "memory.max", "memory.current");
    const std::uint64_t memory = room_in(v1, "memory.limit_in_bytes", "memory.usage_in_bytes");
    free(hierarchies);
    const std::uint64_t room = unified < memory ? unified : memory;
    return room == UINT64_MAX ? room : room / 1024;
}

std::uint64_t task_room() {
    rlimit limit{};
    // The kernel holds no process of root's to the limit.
    if (getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || getuid() == 0)
        return UINT64_MAX;
    // Every thread of every process whose real user is ours counts.
    const uid_t user = getuid();
    std::uint64_t tasks = 0;
    DIR *processes = opendir("/proc");
    const dirent *entry = nullptr;
    // memkit has no other thread that reads the folder.
    // cppcheck-suppress readdirCalled
    while (processes != nullptr && (entry = readdir(processes)) != nullptr) {
        if (!isdigit(static_cast<unsigned char>(entry->d_name[0])))
            continue;
        char path[sizeof entry->d_name + 16];
        snprintf(path, sizeof path, "/proc/%s/status", entry->d_name);
        unsigned long long real = 0, threads = 0;
        if (field_of(path, "Uid:", &real) && real == user && field_of(path, "Threads:", &threads))
            tasks += threads;
    }
    if (processes != nullptr)
        closedir(processes);
    return tasks < limit.rlim_cur ? limit.rlim_cur - tasks : 0;
}

int open_descriptors() {
    DIR *listed = opendir("/proc/self/fd");
    if (listed == nullptr)
        return 0;
    int count = 0;
    // memkit has no other thread that reads the folder.
    // cppcheck-suppress readdirCalled
    for (const dirent *entry = readdir(listed); entry != nullptr; entry = readdir(listed))
        count += isdigit(static_cast<unsigned char>(entry->d_name[0])) ? 1 : 0;
    closedir(listed);
    // The folder's own, open while it was read.
    return count > 0 ? count - 1 : 0;
}

std::uint64_t oom_kills() {
    unsigned long long kills = 0;
    return field_of("/proc/vmstat", "oom_kill ", &kills) ? kills : 0;
}
