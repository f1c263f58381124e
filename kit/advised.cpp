// advised: asks for transparent huge pages with madvise(MADV_HUGEPAGE) on
// fresh memory aligned to the huge page size, and leaves the system setting
// as it is.  It pauses four times: once the memory is obtained and advised,
// once one byte per page of it has been read, once one byte of it has been
// written, and once one byte per page of all of it has been written.  Where
// the setting is "never" it refuses before it obtains anything.
#include "aligned.h"
#include "helpers.h"
#include "probe.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

int main(int argc, char **argv) {
    std::uint64_t kib = 0;
    if (!operands(argc, argv, "", &kib, nullptr, 0, 0) || !within_memory(argv[0], {whole, kib}))
        return 1;
    char why[256];
    const std::uint64_t huge = huge_page_bytes(why, sizeof why);
    if (huge == 0) {
        fprintf(stderr, "%s: %s\n", argv[0], why);
        return 1;
    }
    std::uint64_t bytes = kib * 1024;
    char *memory = bytes == 0 ? nullptr : aligned(bytes, huge);
    if (memory == nullptr && bytes != 0) {
        tell_missing(argv[0], 1, 1);
        bytes = 0;
    }
    if (bytes != 0 && madvise(memory, bytes, MADV_HUGEPAGE) != 0) {
        fprintf(stderr, "%s: madvise(MADV_HUGEPAGE): %s\n", argv[0], strerror(errno));
        return 1;
    }
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    interlude();
    peek(memory, bytes, page);
    interlude();
    touch(memory, bytes == 0 ? 0 : 1, page);
    interlude();
    touch(memory, bytes, page);
    return interlude();
}
