// advised: asks for transparent huge pages with madvise(MADV_HUGEPAGE) on
// fresh memory aligned to the huge page size, and leaves the system setting
// as it is.  It pauses four times: once the memory is obtained and advised,
// once one byte per page of it has been read, once one byte of it has been
// written, and once one byte per page of all of it has been written.  Where
// the setting is "never" it refuses before it obtains anything.
#include "helpers.h"
#include "probe.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

constexpr const char thp_enabled[] = "/sys/kernel/mm/transparent_hugepage/enabled";

// The first line of a file under /sys into line, without its line end;
// false when it cannot be read.
bool read_setting(const char *path, char *line, int size) {
    FILE *file = fopen(path, "re");
    if (file == nullptr)
        return false;
    const bool read = fgets(line, size, file) != nullptr;
    fclose(file);
    line[strcspn(line, "\n")] = '\0';
    return read;
}

// The size of a huge page in bytes, or 0, after a message, when this
// process may not have them: a kernel without them, a setting of never, or
// a parent that turned them off for its descendants with prctl.
std::uint64_t huge_page_size(const char *program) {
    char enabled[128] = {}, size[32] = {};
    std::uint64_t bytes = 0;
    if (!read_setting(thp_enabled, enabled, sizeof enabled) ||
        !read_setting("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", size, sizeof size) ||
        !parse_below(size, block_max + 1, &bytes) || bytes == 0) {
        fprintf(stderr, "%s: this kernel has no transparent huge pages (%s)\n", program,
                thp_enabled);
        return 0;
    }
    if (strstr(enabled, "[never]") != nullptr) {
        fprintf(stderr, "%s: transparent huge pages are off: %s is '%s'\n", program, thp_enabled,
                enabled);
        return 0;
    }
    if (prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) == 1) {
        fprintf(stderr,
                "%s: transparent huge pages are off for this process (PR_SET_THP_DISABLE)\n",
                program);
        return 0;
    }
    return bytes;
}

// bytes of fresh memory that start on a huge page boundary: a mapping of
// one huge page more, less what lies before the boundary and after the end.
char *aligned(std::uint64_t bytes, std::uint64_t huge) {
    char *room = fresh(bytes + huge);
    if (room == nullptr)
        return nullptr;
    const std::uint64_t before = (huge - reinterpret_cast<std::uintptr_t>(room) % huge) % huge;
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t end = (before + bytes + page - 1) / page * page;
    char *start = room + before;
    if (end < bytes + huge)
        munmap(room + end, bytes + huge - end);
    if (before != 0)
        munmap(room, before);
    return start;
}

} // namespace

int main(int argc, char **argv) {
    std::uint64_t kib = 0;
    if (!operands(argc, argv, "", &kib, nullptr, 0, 0) || !within_memory(argv[0], kib))
        return 1;
    const std::uint64_t huge = huge_page_size(argv[0]);
    if (huge == 0)
        return 1;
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
