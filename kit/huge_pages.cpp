// Whether this process may have transparent huge pages: the kernel's
// settings under /sys and the process's own, which it inherits.
#include "helpers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>

namespace {

constexpr const char thp_enabled[] = "/sys/kernel/mm/transparent_hugepage/enabled";

// The first line of a file under /sys, without its line end; false when it
// cannot be read.
bool read_setting(const char *path, char *line, int size) {
    FILE *file = fopen(path, "re");
    if (file == nullptr)
        return false;
    const bool read = fgets(line, size, file) != nullptr;
    fclose(file);
    line[strcspn(line, "\n")] = '\0';
    return read;
}

} // namespace

bool read_huge_pages_setting(HugePagesSetting *setting) {
    setting->chosen[0] = '\0';
    if (!read_setting(thp_enabled, setting->line, sizeof setting->line))
        return false;
    const char *open = strchr(setting->line, '[');
    const char *close = open == nullptr ? nullptr : strchr(open, ']');
    if (close != nullptr)
        snprintf(setting->chosen, sizeof setting->chosen, "%.*s",
                 static_cast<int>(close - open - 1), open + 1);
    return true;
}

std::uint64_t huge_page_bytes(char *why, int why_size) {
    HugePagesSetting enabled{};
    char size[32] = {};
    char *end = nullptr;
    const bool known =
        read_huge_pages_setting(&enabled) &&
        read_setting("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", size, sizeof size);
    const std::uint64_t bytes = known ? strtoull(size, &end, 10) : 0;
    if (bytes == 0 || *end != '\0')
        snprintf(why, static_cast<size_t>(why_size),
                 "this kernel has no transparent huge pages (%s)", thp_enabled);
    else if (strcmp(enabled.chosen, "never") == 0)
        snprintf(why, static_cast<size_t>(why_size), "transparent huge pages are off: %s is '%s'",
                 thp_enabled, enabled.line);
    else if (prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) == 1)
        snprintf(why, static_cast<size_t>(why_size),
                 "transparent huge pages are off for this process (PR_SET_THP_DISABLE)");
    else
        return bytes;
    return 0;
}
