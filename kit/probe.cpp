#include "probe.h"

#include "helpers.h"

#include <cstdio>

namespace {

// 2^54 KiB is 2^64 bytes, which no byte count holds.
constexpr std::uint64_t kib_limit = std::uint64_t{1} << 54;
constexpr std::uint64_t block_max = std::uint64_t{1} << 30;

// A plain decimal whole number below limit: digits only, no sign, no space, not empty.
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

// The block size, when given, is from 1 byte to 1 GiB.
bool parse_block(int argc, char **argv, std::uint64_t *block) {
    if (argc < 3)
        return true;
    return parse_below(argv[2], block_max + 1, block) && *block != 0;
}

} // namespace

int probe(int argc, char **argv, void (*grow)(std::uint64_t bytes, std::uint64_t block)) {
    std::uint64_t kib = 0;
    std::uint64_t block = default_block;
    if (argc < 2 || argc > 3 || !parse_below(argv[1], kib_limit, &kib) ||
        !parse_block(argc, argv, &block)) {
        fprintf(stderr, "Usage : %s <kib> [block]\n", argv[0]);
        return 1;
    }
    grow(kib * 1024, block);
    return interlude();
}
