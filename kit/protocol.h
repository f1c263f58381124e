// What a probe tells the program that runs it: a banner at each pause, whose
// first line holds its process id and whose last asks for Enter, and, on
// standard error, how many blocks it could not obtain.  The probes print
// these and memkit reads them.
#ifndef KIT_PROTOCOL_H
#define KIT_PROTOCOL_H

// printf formats, each given the process id.
constexpr char banner_first_line[] = "pid %i\n";
constexpr char banner_rest[] = "------------------------------------------\n"
                               "go check /proc/%i/smaps; I'll wait...\n"
                               "press <Enter> when you're done\n";
// The first line's start and the last line, each without its line end.
constexpr char banner_id[] = "pid ";
constexpr char banner_last_line[] = "press <Enter> when you're done";

// "NAME: MISSING of COUNT blocks could not be obtained"
constexpr char missing_format[] = "%s: %llu of %llu blocks could not be obtained\n";
constexpr char missing_count[] = ": ";
constexpr char missing_of[] = " of ";
constexpr char missing_tail[] = " blocks could not be obtained";

#endif
