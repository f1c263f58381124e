#include "probe.h"

#include "helpers.h"

#include <cstdio>

namespace {

// 2^54 KiB is 2^64 bytes, which no byte count holds.
constexpr std::uint64_t kib_limit = std::uint64_t{1} << 54;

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

} // namespace

bool operands(int argc, char **argv, const char *names, std::uint64_t *kib, std::uint64_t *bytes,
              int extra, std::uint64_t most) {
    bool good = argc >= 2 && argc <= 2 + extra && parse_below(argv[1], kib_limit, kib);
    for (int at = 2; good && at < argc; at++)
        good = parse_below(argv[at], most + 1, &bytes[at - 2]) && bytes[at - 2] != 0;
    if (!good)
        fprintf(stderr, "Usage : %s <kib>%s%s\n", argv[0], *names == '\0' ? "" : " ", names);
    return good;
}

int probe(int argc, char **argv, void (*grow)(std::uint64_t bytes, std::uint64_t block)) {
    std::uint64_t kib = 0;
    std::uint64_t block = default_block;
    // The block size, when given, is from 1 byte to 1 GiB.
    if (!operands(argc, argv, "[block]", &kib, &block, 1, block_max))
        return 1;
    grow(kib * 1024, block);
    return interlude();
}
