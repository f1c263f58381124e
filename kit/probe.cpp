#include "probe.h"

#include "helpers.h"
#include "protocol.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

// The memory and swap of the machine, in KiB.
std::uint64_t memory_and_swap_kib() {
    struct sysinfo machine {};
    sysinfo(&machine);
    return (std::uint64_t{machine.totalram} + machine.totalswap) * machine.mem_unit / 1024;
}

// A "NAME:" figure of /proc/self/status in KiB, 0 where it is not there;
// read with no stdio, whose buffers would be the probe's own memory.
std::uint64_t status_kib(const char *counted) {
    char text[4096];
    const int status = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    const ssize_t length = status < 0 ? -1 : read(status, text, sizeof text - 1);
    if (status >= 0)
        close(status);
    if (length <= 0)
        return 0;
    text[length] = '\0';
    const char *line = strstr(text, counted);
    return line == nullptr ? 0 : strtoull(line + strlen(counted), nullptr, 10);
}

// A limit that the process has set on what it may map, RLIMIT_AS or
// RLIMIT_DATA, as the room that it leaves, in KiB: the limit less what the
// process maps already, as /proc/self/status counts it (VmSize, VmData).
// None is UINT64_MAX.  Read only where a limit is set.
std::uint64_t room_under(int resource, const char *counted) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return UINT64_MAX;
    const std::uint64_t limit_kib = limit.rlim_cur / 1024;
    const std::uint64_t used = status_kib(counted);
    return used < limit_kib ? limit_kib - used : 0;
}

// The bytes between the [stack]'s start and the end of the mapping below it,
// from /proc/self/maps read a piece at a time; 0 where it cannot be read.
std::uint64_t gap_below_stack() {
    const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0)
        return 0;
    char text[4096];
    size_t held = 0;
    std::uint64_t below = 0, gap = 0;
    for (;;) {
        const ssize_t length = read(maps, text + held, sizeof text - 1 - held);
        if (length <= 0)
            break;
        held += static_cast<size_t>(length);
        text[held] = '\0';
        char *line = text;
        for (char *end = strchr(line, '\n'); end != nullptr; end = strchr(line, '\n')) {
            *end = '\0';
            char *dash = nullptr;
            const std::uint64_t start = strtoull(line, &dash, 16);
            const std::uint64_t finish = *dash == '-' ? strtoull(dash + 1, nullptr, 16) : 0;
            if (strstr(line, "[stack]") != nullptr && start > below)
                gap = start - below;
            below = finish;
            line = end + 1;
        }
        held = strlen(line);
        memmove(text, line, held);
    }
    close(maps);
    return gap;
}

// What may hold the request: this machine's memory and swap, or the room
// that the process's own limits leave it.
struct Bound {
    std::uint64_t kib;
    const char *what;
};

const char *base_name(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

} // namespace

bool parse_below(const char *text, std::uint64_t limit, std::uint64_t *value) {
    std::uint64_t parsed = 0;
    if (*text == '\0')
        return false;
    for (const char *digit = text; *digit != '\0'; digit++) {
        if (*digit < '0' || *digit > '9')
            return false;
        parsed = parsed * 10 + static_cast<std::uint64_t>(*digit - '0');
        if (parsed >= limit)
            return false;
    }
    *value = parsed;
    return true;
}

bool operands(int argc, char **argv, const char *names, std::uint64_t *kib, std::uint64_t *bytes,
              int extra, std::uint64_t most) {
    bool good = argc >= 2 && argc <= 2 + extra && parse_below(argv[1], kib_limit, kib);
    for (int at = 2; good && at < argc; at++)
        good = parse_below(argv[at], most + 1, &bytes[at - 2]) && bytes[at - 2] != 0;
    if (!good)
        fprintf(stderr, "Usage : %s <kib>%s%s\n", argv[0], *names == '\0' ? "" : " ", names);
    return good;
}

std::uint64_t chunk_bytes(std::uint64_t block) {
    constexpr std::uint64_t header = 8, alignment = 16, smallest = 32,
                            mapped = std::uint64_t{128} * 1024;
    const std::uint64_t chunk = (block + header + alignment - 1) / alignment * alignment;
    if (chunk < mapped)
        return chunk < smallest ? smallest : chunk;
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    return (chunk + header + page - 1) / page * page;
}

const char *temporary_folder() {
    const char *folder = getenv("TMPDIR");
    return folder == nullptr || *folder == '\0' ? "/var/tmp" : folder;
}

bool files_in_memory() {
    struct statfs system {};
    return statfs(temporary_folder(), &system) == 0 &&
           (system.f_type == TMPFS_MAGIC || system.f_type == RAMFS_MAGIC);
}

std::uint64_t cost_kib(Cost cost, std::uint64_t kib, std::uint64_t block, std::uint64_t step) {
    if (cost == nothing)
        return 0;
    if (cost == whole)
        return kib;
    if (cost == with_copies)
        return kib + (kib + 1) / 2;
    // The file's pages, and the private mapping's copies of them.
    if (cost == file_pages)
        return files_in_memory() ? 2 * kib : kib;
    if (cost == on_stacks)
        return kib + (kib + 1) / 2;
    if (cost == untouched)
        return 0;
    // In bytes, as high as they may go: kib is below 2^54, the blocks up to 2^64.
    const std::uint64_t count = blocks_for(kib * 1024, block);
    const long double chunks = static_cast<long double>(count) * chunk_bytes(block);
    long double bytes = chunks;
    if (cost == freed_again) {
        const std::uint64_t held = count - blocks_for(count, step);
        const long double list = static_cast<long double>(count) * sizeof(char *);
        const long double again = static_cast<long double>(held + count) * chunk_bytes(block);
        bytes = chunks + list > again ? chunks + list : again;
    }
    const long double most = static_cast<long double>(UINT64_MAX);
    return bytes / 1024 >= most ? UINT64_MAX : static_cast<std::uint64_t>((bytes + 1023) / 1024);
}

std::uint64_t space_kib(const Demand &demand, bool reserved) {
    if (demand.cost == with_copies || demand.cost == file_pages || demand.cost == untouched)
        return demand.kib;
    // Both stacks whole, each with 64 KiB of frames below it, and the
    // thread's guard page.
    if (demand.cost == on_stacks) {
        const std::uint64_t page_kib = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) / 1024;
        return demand.kib < UINT64_MAX / 4 ? 2 * (demand.kib + 64) + page_kib : UINT64_MAX;
    }
    const std::uint64_t memory = cost_kib(demand.cost, demand.kib, demand.block, demand.step);
    if (demand.cost != in_arenas)
        return memory;
    // Each thread's stack, 64 KiB and a guard page, and, from its first
    // block on, its arena's heap of HEAP_MAX_SIZE, 64 MiB, mapped whole and
    // used as it grows: its last heap is as much again as its blocks at most.
    const std::uint64_t page_kib = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) / 1024;
    const std::uint64_t each = 64 + page_kib + (reserved ? 65536 : 0);
    const std::uint64_t threads = demand.threads < UINT64_MAX / each ? demand.threads : 0;
    return memory > UINT64_MAX - threads * each ? UINT64_MAX : memory + threads * each;
}

std::uint64_t stack_kib() {
    return status_kib("VmStk:");
}

std::uint64_t stack_room_kib() {
    rlimit limit{};
    if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_max == RLIM_INFINITY)
        return UINT64_MAX;
    const std::uint64_t most = limit.rlim_max / 1024, used = stack_kib();
    return most > used ? most - used : 0;
}

std::uint64_t stack_gap_kib() {
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t gap = gap_below_stack(), guard = 256 * page;
    return gap > guard ? (gap - guard) / 1024 : 0;
}

bool may_overcommit(char *reason, size_t reason_size) {
    char mode = '0';
    const int setting = open("/proc/sys/vm/overcommit_memory", O_RDONLY | O_CLOEXEC);
    if (setting >= 0) {
        if (read(setting, &mode, 1) != 1)
            mode = '0';
        close(setting);
    }
    rlimit space{}, data{};
    if (mode == '2')
        snprintf(reason, reason_size,
                 "the kernel does not overcommit: /proc/sys/vm/overcommit_memory is 2");
    else if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY)
        snprintf(reason, reason_size, "this process's address space is limited (ulimit -v)");
    else if (getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY)
        snprintf(reason, reason_size, "this process's data is limited (ulimit -d)");
    else
        return true;
    return false;
}

bool affordable(const Demand &demand, std::uint64_t vm_size_kib, char *reason, size_t reason_size) {
    // The bound of memory and swap is the kit's own, not the kernel's: a
    // probe may write all it obtains (calloc clears blocks past the
    // allocator's mapping limit), so none leans on overcommit, which could
    // grant more.  Past the process's own limits each block would fail
    // after several mmap() calls, millions of them for small blocks.
    const Cost cost = demand.cost;
    const std::uint64_t kib = demand.kib, block = demand.block;
    if (cost == nothing)
        return true;
    std::uint64_t space_room = room_under(RLIMIT_AS, "VmSize:");
    rlimit space{};
    if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
        const std::uint64_t limit_kib = space.rlim_cur / 1024;
        const std::uint64_t room = limit_kib > vm_size_kib ? limit_kib - vm_size_kib : 0;
        space_room = room < space_room ? room : space_room;
    }
    // The memory, the address space with the arenas' heaps, and the data,
    // where a heap's part not yet in use does not count.
    // What is never written costs no memory; a stack grows within its room.
    const Bound bounds[] = {
        {cost == untouched ? UINT64_MAX : memory_and_swap_kib(), "this machine's memory and swap"},
        {space_room, "the address space that this process's limit leaves it (ulimit -v)"},
        {room_under(RLIMIT_DATA, "VmData:"),
         "the data that this process's limit leaves it (ulimit -d)"},
        {cost == on_stacks ? stack_room_kib() : UINT64_MAX,
         "the stack that this process's limit leaves it (ulimit -s)"}};
    const std::uint64_t costs[] = {cost_kib(cost, kib, block, demand.step), space_kib(demand, true),
                                   space_kib(demand, false), kib};
    const auto of = [](std::uint64_t value) { return static_cast<unsigned long long>(value); };
    for (size_t at = 0; at < sizeof bounds / sizeof *bounds; at++) {
        const Bound &bound = bounds[at];
        const std::uint64_t cost_in_kib = costs[at];
        // What the cost counts beyond the memory obtained, where it counts more.
        const bool copies = cost == with_copies && at == 0;
        const bool file = cost == file_pages && at == 0 && cost_in_kib > kib;
        const bool arenas = cost == in_arenas && at > 0;
        if (kib <= bound.kib && cost_in_kib <= bound.kib)
            continue;
        if (kib <= bound.kib && (copies || file))
            snprintf(reason, reason_size, "%llu KiB takes %llu KiB with %s, more than %s, %llu KiB",
                     of(kib), of(cost_in_kib),
                     copies ? "the child's copy of half of it"
                            : "the file's pages, which the temporary folder keeps in memory",
                     bound.what, of(bound.kib));
        else if (kib > bound.kib || cost == whole || cost == with_copies || cost == file_pages ||
                 cost == on_stacks || cost == untouched)
            snprintf(reason, reason_size, "%llu KiB is more than %s, %llu KiB", of(kib), bound.what,
                     of(bound.kib));
        else
            snprintf(reason, reason_size,
                     "%llu KiB in blocks of %llu byte%s takes %llu KiB in the allocator's chunks "
                     "of %llu bytes%s%s, more than %s, %llu KiB",
                     of(kib), of(block), block == 1 ? "" : "s", of(cost_in_kib),
                     of(chunk_bytes(block)),
                     cost == freed_again ? " with the list of blocks and those obtained again" : "",
                     arenas ? (at == 1 ? " with each thread's stack and arena of 64 MiB"
                                       : " with each thread's stack")
                            : "",
                     bound.what, of(bound.kib));
        return false;
    }
    return true;
}

bool within_memory(const char *program, const Demand &demand) {
    char reason[320];
    if (affordable(demand, 0, reason, sizeof reason))
        return true;
    fprintf(stderr, "%s: %s\n", base_name(program), reason);
    return false;
}

void tell_missing(const char *program, std::uint64_t missing, std::uint64_t count) {
    if (missing != 0)
        fprintf(stderr, missing_format, base_name(program),
                static_cast<unsigned long long>(missing), static_cast<unsigned long long>(count));
}

bool fresh_memory(int argc, char **argv, Cost cost, char **memory, std::uint64_t *bytes,
                  std::uint64_t *step) {
    std::uint64_t kib = 0;
    *step = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    if (!operands(argc, argv, "[step]", &kib, step, 1, block_max) ||
        !within_memory(argv[0], {cost, kib, 0, *step}))
        return false;
    *bytes = kib * 1024;
    *memory = *bytes == 0 ? nullptr : fresh(*bytes);
    if (*memory == nullptr && *bytes != 0) {
        tell_missing(argv[0], 1, 1);
        *bytes = 0;
    }
    return true;
}

int probe(int argc, char **argv, std::uint64_t (*grow)(std::uint64_t bytes, std::uint64_t block)) {
    std::uint64_t kib = 0;
    std::uint64_t block = default_block;
    // The block size, when given, is from 1 byte to 1 GiB.
    if (!operands(argc, argv, "[block]", &kib, &block, 1, block_max) ||
        !within_memory(argv[0], {in_blocks, kib, block}))
        return 1;
    tell_missing(argv[0], grow(kib * 1024, block), blocks_for(kib * 1024, block));
    return interlude();
}
