// The facts of the machine that change what the probes measure.
#ifndef KIT_MACHINE_H
#define KIT_MACHINE_H

struct Machine {
    char kernel[144];    // the system and its release, as uname gives them
    char libc[32];       // the C library and its version
    long page_size;      // bytes
    char huge_pages[16]; // the transparent huge pages setting, or "unknown"
};

void read_machine(Machine *machine);

#endif
