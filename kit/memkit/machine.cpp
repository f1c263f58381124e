/*
 * Fills a Machine with the kernel, the C library, the page size and the huge pages setting, and
 * writes "unknown" where the kernel or that setting cannot be read.
 */
#include "machine.h"

#include "helpers.h"

#include <cstdio>
#include <cstring>
#include <gnu/libc-version.h>
#include <sys/utsname.h>
#include <unistd.h>

void read_machine(Machine *machine) {
    struct utsname system {};
    if (uname(&system) == 0)
        snprintf(machine->kernel, sizeof machine->kernel, "%s %s", system.sysname, system.release);
    else
        snprintf(machine->kernel, sizeof machine->kernel, "unknown");
    snprintf(machine->libc, sizeof machine->libc, "glibc %s", gnu_get_libc_version());
    machine->page_size = sysconf(_SC_PAGESIZE);
    HugePagesSetting setting{};
    // A read that succeeds with an empty choice counts as unknown too.
    const bool known = read_huge_pages_setting(&setting) && setting.chosen[0] != '\0';
    snprintf(machine->huge_pages, sizeof machine->huge_pages, "%s",
             known ? setting.chosen : "unknown");
}
