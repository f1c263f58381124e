#include "aligned.h"

#include "helpers.h"

#include <sys/mman.h>
#include <unistd.h>

// A mapping of one boundary more, less what lies before the boundary and
// after the end.
char *aligned(std::uint64_t bytes, std::uint64_t boundary) {
    char *room = fresh(bytes + boundary);
    if (room == nullptr)
        return nullptr;
    const std::uint64_t before =
        (boundary - reinterpret_cast<std::uintptr_t>(room) % boundary) % boundary;
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t end = (before + bytes + page - 1) / page * page;
    char *start = room + before;
    if (end < bytes + boundary)
        munmap(room + end, bytes + boundary - end);
    if (before != 0)
        munmap(room, before);
    return start;
}
