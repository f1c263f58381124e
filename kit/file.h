// A file of a probe's own, for the probes that map one.
#ifndef KIT_FILE_H
#define KIT_FILE_H

#include <cstdint>

// A new file under the temporary folder (probe.h) that has no name, open for
// reading and writing; -1, with errno, when none can be made.
int nameless_file();

// Fills the file with bytes of zeros, written 4 KiB at a time, and has them
// on disk; false, with errno, when it cannot.
bool fill(int fd, std::uint64_t bytes);

// Says on standard error that no file of kib KiB could be made, and why,
// from errno.
void tell_no_file(const char *program, std::uint64_t kib);

#endif
