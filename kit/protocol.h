// What a probe tells the program that runs it: a banner at each pause, whose
// first line holds its process id and whose last asks for Enter, the line
// before it naming the pause where the program names it, and, on
// standard error, how many blocks it could not obtain.  The probes print
// these and memkit reads them: both formats are built from the parts that
// memkit looks for.
#ifndef KIT_PROTOCOL_H
#define KIT_PROTOCOL_H

#define KIT_PAUSE_NAME "pause "
#define KIT_BANNER_ID "pid "
#define KIT_BANNER_LAST_LINE "press <Enter> when you're done"
#define KIT_MISSING_COUNT ": "
#define KIT_MISSING_OF " of "
#define KIT_MISSING_TAIL " blocks could not be obtained"

// A line before a banner that names its pause: "pause NAME".
constexpr char pause_name[] = KIT_PAUSE_NAME;
constexpr char pause_name_line[] = KIT_PAUSE_NAME "%.*s\n";
// The first line's start and the last line, each without its line end.
constexpr char banner_id[] = KIT_BANNER_ID;
constexpr char banner_last_line[] = KIT_BANNER_LAST_LINE;
// printf formats, each given the process id.
constexpr char banner_first_line[] = KIT_BANNER_ID "%i\n";
constexpr char banner_rest[] = "------------------------------------------\n"
                               "go check /proc/%i/smaps; I'll wait...\n" KIT_BANNER_LAST_LINE "\n";

// "NAME: MISSING of COUNT blocks could not be obtained", and its parts.
constexpr char missing_count[] = KIT_MISSING_COUNT;
constexpr char missing_of[] = KIT_MISSING_OF;
constexpr char missing_tail[] = KIT_MISSING_TAIL;
constexpr char missing_format[] =
    "%s" KIT_MISSING_COUNT "%llu" KIT_MISSING_OF "%llu" KIT_MISSING_TAIL "\n";

#undef KIT_PAUSE_NAME
#undef KIT_BANNER_ID
#undef KIT_BANNER_LAST_LINE
#undef KIT_MISSING_COUNT
#undef KIT_MISSING_OF
#undef KIT_MISSING_TAIL

#endif
