// sparse: writes memory one byte in every span that a page table maps, then
// the same bytes dense, then sparse again in huge pages, so that the memory
// that the page tables themselves take can be watched.  It pauses three
// times: once one byte every 2 MiB (the span of a page table of 4 KiB
// pages, and a huge page's size) of a fresh mapping aligned to that span has
// been written; once as many bytes, one a page, have been written from the
// start of another; and once one byte every 2 MiB of a third, given
// MADV_HUGEPAGE, has been written.  Each mapping goes before the next comes.
// Where the process may not have transparent huge pages it refuses before it
// obtains anything.
#include "aligned.h"
#include "helpers.h"
#include "probe.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// A fresh mapping aligned to span in place of the one before, if any; null,
// said as missing, when it is refused.
char *replace(const char *program, char *before, std::uint64_t bytes, std::uint64_t span) {
    if (before != nullptr)
        munmap(before, bytes);
    if (bytes == 0)
        return nullptr;
    char *memory = aligned(bytes, span);
    if (memory == nullptr)
        tell_missing(program, 1, 1);
    return memory;
}

} // namespace

int main(int argc, char **argv) {
    std::uint64_t kib = 0;
    if (!operands(argc, argv, "", &kib, nullptr, 0, 0) || !within_memory(argv[0], {whole, kib}))
        return 1;
    char why[256];
    const std::uint64_t span = huge_page_bytes(why, sizeof why);
    if (span == 0) {
        fprintf(stderr, "%s: %s\n", argv[0], why);
        return 1;
    }
    const std::uint64_t bytes = kib * 1024;
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    // One byte in each span begun: as many pages as spans.
    const std::uint64_t pages = (bytes + span - 1) / span;
    char *memory = replace(argv[0], nullptr, bytes, span);
    touch(memory, memory == nullptr ? 0 : bytes, span);
    interlude();
    memory = replace(argv[0], memory, bytes, span);
    touch(memory, memory == nullptr ? 0 : pages * page, page);
    interlude();
    memory = replace(argv[0], memory, bytes, span);
    if (memory != nullptr && madvise(memory, bytes, MADV_HUGEPAGE) != 0) {
        fprintf(stderr, "%s: madvise(MADV_HUGEPAGE): %s\n", argv[0], strerror(errno));
        return 1;
    }
    touch(memory, memory == nullptr ? 0 : bytes, span);
    return interlude();
}
