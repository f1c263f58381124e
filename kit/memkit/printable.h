// Text from outside, such as a path given on the command line, made fit for
// every form of the output: valid UTF-8 without control characters, which
// JSON, SVG and a terminal each take as they are.
#ifndef KIT_MEMKIT_PRINTABLE_H
#define KIT_MEMKIT_PRINTABLE_H

#include <cstddef>

// Copies text to out, size bytes with its ending NUL, each byte that is no
// part of a valid UTF-8 character and each control character (C0, DEL and
// C1) replaced by U+FFFD; a character that does not fit is left out whole,
// with all after it.  Returns the length copied.
size_t copy_printable(char *out, size_t size, const char *text);

#endif
