#include "probe.h"

#include "helpers.h"

#include <cstdio>
#include <cstring>
#include <sys/sysinfo.h>

namespace {

constexpr std::uint64_t block_max = std::uint64_t{1} << 30;

// The block size, when given, is from 1 byte to 1 GiB.
bool parse_block(int argc, char **argv, std::uint64_t *block) {
    if (argc < 3)
        return true;
    return parse_below(argv[2], block_max + 1, block) && *block != 0;
}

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

int probe(int argc, char **argv, std::uint64_t (*grow)(std::uint64_t bytes, std::uint64_t block)) {
    std::uint64_t kib = 0;
    std::uint64_t block = default_block;
    if (argc < 2 || argc > 3 || !parse_below(argv[1], kib_limit, &kib) ||
        !parse_block(argc, argv, &block)) {
        fprintf(stderr, "Usage : %s <kib> [block]\n", argv[0]);
        return 1;
    }
    const char *name = base_name(argv[0]);
    // Past memory and swap the blocks could only come from overcommit, and
    // past the allocator's mapping limit calloc clears them: the OOM killer's.
    const std::uint64_t available = memory_and_swap_kib();
    if (kib > available) {
        fprintf(stderr, "%s: %llu KiB is more than this machine's memory and swap, %llu KiB\n",
                name, static_cast<unsigned long long>(kib),
                static_cast<unsigned long long>(available));
        return 1;
    }
    const std::uint64_t missing = grow(kib * 1024, block);
    if (missing != 0)
        fprintf(stderr, "%s: %llu of %llu blocks could not be obtained\n", name,
                static_cast<unsigned long long>(missing),
                static_cast<unsigned long long>(blocks_for(kib * 1024, block)));
    return interlude();
}
