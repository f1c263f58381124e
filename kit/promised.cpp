// promised: asks the kernel for address space, readable and writable, that
// it never writes, so that what the kernel grants beyond the machine's
// memory and swap can be watched.  It pauses three times: once it has asked
// for the size as one mapping, kept if granted; once it has asked for it as
// one mapping with MAP_NORESERVE; and once it has asked for it in mappings
// of 1 GiB, each charged to the machine's commit, as many as are granted.
// Each is unmapped before the next is asked for.  Nothing is ever written:
// the kernel maps no page, and none costs memory.
#include "helpers.h"
#include "probe.h"

#include <cstdio>
#include <sys/mman.h>

namespace {

constexpr std::uint64_t piece_bytes = std::uint64_t{1} << 30;

// One mapping of bytes, or null where the kernel refuses it.
char *reserve(std::uint64_t bytes, int flags) {
    const int kind = MAP_PRIVATE | MAP_ANONYMOUS | flags;
    // An anonymous mapping has no file: -1 is the descriptor that says so.
    // cppcheck-suppress invalidFunctionArg
    void *mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, kind, -1, 0);
    return mapped == MAP_FAILED ? nullptr : static_cast<char *>(mapped);
}

void release(char *memory, std::uint64_t bytes) {
    if (memory != nullptr)
        munmap(memory, bytes);
}

} // namespace

int main(int argc, char **argv) {
    std::uint64_t kib = 0;
    char why[128];
    if (!operands(argc, argv, "", &kib, nullptr, 0, 0) || !within_memory(argv[0], {untouched, kib}))
        return 1;
    if (!may_overcommit(why, sizeof why)) {
        fprintf(stderr, "%s: %s\n", argv[0], why);
        return 1;
    }
    const std::uint64_t bytes = kib * 1024;
    char *whole = bytes == 0 ? nullptr : reserve(bytes, 0);
    interlude();
    release(whole, bytes);
    whole = bytes == 0 ? nullptr : reserve(bytes, MAP_NORESERVE);
    interlude();
    release(whole, bytes);
    // The pieces are never unmapped: they end with the process.
    for (std::uint64_t taken = 0; taken < bytes; taken += piece_bytes) {
        const std::uint64_t left = bytes - taken;
        if (reserve(left < piece_bytes ? left : piece_bytes, 0) == nullptr)
            break;
    }
    return interlude();
}
