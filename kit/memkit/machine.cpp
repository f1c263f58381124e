#include "machine.h"

#include <cstdio>
#include <cstring>
#include <gnu/libc-version.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

// The word in brackets of "always [madvise] never".
void huge_pages_setting(char *setting, size_t size) {
    snprintf(setting, size, "unknown");
    FILE *file = fopen("/sys/kernel/mm/transparent_hugepage/enabled", "re");
    if (file == nullptr)
        return;
    char line[128] = {};
    if (fgets(line, sizeof line, file) != nullptr) {
        const char *open = strchr(line, '[');
        const char *close = open == nullptr ? nullptr : strchr(open, ']');
        if (close != nullptr)
            snprintf(setting, size, "%.*s", static_cast<int>(close - open - 1), open + 1);
    }
    fclose(file);
}

} // namespace

void read_machine(Machine *machine) {
    struct utsname system {};
    if (uname(&system) == 0)
        snprintf(machine->kernel, sizeof machine->kernel, "%s %s", system.sysname, system.release);
    else
        snprintf(machine->kernel, sizeof machine->kernel, "unknown");
    snprintf(machine->libc, sizeof machine->libc, "glibc %s", gnu_get_libc_version());
    machine->page_size = sysconf(_SC_PAGESIZE);
    huge_pages_setting(machine->huge_pages, sizeof machine->huge_pages);
}
