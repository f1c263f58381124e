// What a probe tells memkit, read as it comes, whatever comes with it: on its
// output, a banner at each pause, whose first line holds its process id; on
// its errors, the count of the blocks that it could not obtain.  What else
// it writes on its errors is kept, up to a bound, to be passed on, and the
// rest counted.  The formats are those of protocol.h.
#ifndef KIT_MEMKIT_MESSAGES_H
#define KIT_MEMKIT_MESSAGES_H

#include <cstddef>
#include <cstdio>
#include <sys/types.h>

// A line longer than this is no line of a message, and is read past.
constexpr size_t line_size = 4096;

// A probe's output, read for its banners.
struct Banners {
    char line[line_size];
    size_t length;
    bool skipping;   // the rest of a line too long for line, which is no banner's
    pid_t announced; // the id of the banner being read; -1 before its first line
    char named[64];  // the name of the pause, as a "pause NAME" line before it gave it
    char pause[64];  // the name of the pause whose first banner came last; empty if none
};

// Reads length bytes of the output on from where the last call left off.
// The id of each whole banner goes to pids from *found on, up to count; the
// first of a pause (*found 0) takes the name given before it to pause.
void read_banner_text(Banners *banners, const char *bytes, size_t length, int count, pid_t *pids,
                      int *found);

// What a probe's errors hold besides its counts.
constexpr size_t kept_size = 16384;

struct Errors {
    char line[line_size];
    size_t length;
    bool skipping; // the rest of a line too long for line, kept as it comes
    bool counted;  // a count came since the last pause
    unsigned long long missing;
    char kept[kept_size]; // what was not a count, from the first byte on
    size_t kept_length;
    unsigned long long dropped; // bytes past those kept
};

// Reads length bytes of the errors on from where the last call left off.
void read_error_text(Errors *errors, const char *bytes, size_t length);
// Keeps a last line that has no line end, once the errors have ended.
void end_error_text(Errors *errors);
// The count told since the last pause, or 0; the next pause's count starts.
unsigned long long take_missing(Errors *errors);

// Passes on to notes what was kept, and says how much more the probe at
// path wrote and was dropped.
void pass_on(const Errors &errors, const char *path, FILE *notes);

#endif
