#include "probe.h"

#include "helpers.h"

#include <cstdio>

namespace {

// 2^54 KiB is 2^64 bytes, which no byte count holds.
constexpr std::uint64_t kib_limit = std::uint64_t{1} << 54;

// A plain decimal whole number: digits only, no sign, no space, not empty.
bool parse_kib(const char *text, std::uint64_t *kib) {
    std::uint64_t value = 0;
    if (*text == '\0')
        return false;
    for (const char *digit = text; *digit != '\0'; digit++) {
        if (*digit < '0' || *digit > '9')
            return false;
        value = value * 10 + static_cast<std::uint64_t>(*digit - '0');
        if (value >= kib_limit)
            return false;
    }
    *kib = value;
    return true;
}

} // namespace

int probe(int argc, char **argv, void (*grow)(std::uint64_t bytes)) {
    std::uint64_t kib = 0;
    if (argc != 2 || !parse_kib(argv[1], &kib)) {
        fprintf(stderr, "Usage : %s <kib>\n", argv[0]);
        return 1;
    }
    grow(kib * 1024);
    return interlude();
}
