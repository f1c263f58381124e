#include "probe.h"

#include "helpers.h"
#include "protocol.h"

#include <cstdio>
#include <cstring>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace {

// The memory and swap of the machine, in KiB.
std::uint64_t memory_and_swap_kib() {
    struct sysinfo machine {};
    sysinfo(&machine);
    return (std::uint64_t{machine.totalram} + machine.totalswap) * machine.mem_unit / 1024;
}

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

bool within_memory(const char *program, std::uint64_t kib) {
    // Past memory and swap the blocks could only come from overcommit, and
    // past the allocator's mapping limit calloc clears them: the OOM killer's.
    const std::uint64_t available = memory_and_swap_kib();
    if (kib <= available)
        return true;
    fprintf(stderr, "%s: %llu KiB is more than this machine's memory and swap, %llu KiB\n",
            base_name(program), static_cast<unsigned long long>(kib),
            static_cast<unsigned long long>(available));
    return false;
}

void tell_missing(const char *program, std::uint64_t missing, std::uint64_t count) {
    if (missing != 0)
        fprintf(stderr, missing_format, base_name(program),
                static_cast<unsigned long long>(missing), static_cast<unsigned long long>(count));
}

bool fresh_memory(int argc, char **argv, char **memory, std::uint64_t *bytes, std::uint64_t *step) {
    std::uint64_t kib = 0;
    *step = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    if (!operands(argc, argv, "[step]", &kib, step, 1, block_max) || !within_memory(argv[0], kib))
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
        !within_memory(argv[0], kib))
        return 1;
    tell_missing(argv[0], grow(kib * 1024, block), blocks_for(kib * 1024, block));
    return interlude();
}
