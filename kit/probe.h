// The front end shared by the probes that grow the heap before they pause.
#ifndef KIT_PROBE_H
#define KIT_PROBE_H

#include <cstdint>

// Reads one operand, a count of KiB, grows the heap by that many blocks
// with grow(), then pauses in interlude().  Returns the exit status.
int probe(int argc, char **argv, void (*grow)(std::uint64_t bytes));

#endif
