#include "printable.h"

#include <cstring>

namespace {

constexpr char replacement[] = "\xef\xbf\xbd"; // U+FFFD

// The length of the valid UTF-8 character at text, 1 to 4 bytes, 0 if there
// is none there; *control tells whether it is a control character.
size_t character_length(const unsigned char *text, bool *control) {
    const unsigned char first = text[0];
    *control = first < 0x20 || first == 0x7f;
    if (first < 0x80)
        return 1;
    // The second byte's range for each first byte rules out overlong forms,
    // surrogates and code points past U+10FFFF.
    size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;
    if (first >= 0xc2 && first <= 0xdf)
        length = 2;
    else if (first >= 0xe0 && first <= 0xef) {
        length = 3;
        low = first == 0xe0 ? 0xa0 : 0x80;
        high = first == 0xed ? 0x9f : 0xbf;
    } else if (first >= 0xf0 && first <= 0xf4) {
        length = 4;
        low = first == 0xf0 ? 0x90 : 0x80;
        high = first == 0xf4 ? 0x8f : 0xbf;
    } else
        return 0;
    if (text[1] < low || text[1] > high)
        return 0;
    for (size_t at = 2; at < length; at++)
        if (text[at] < 0x80 || text[at] > 0xbf)
            return 0;
    // U+0080 to U+009F, the C1 controls.
    *control = first == 0xc2 && text[1] <= 0x9f;
    return length;
}

} // namespace

size_t copy_printable(char *out, size_t size, const char *text) {
    size_t copied = 0;
    const auto *at = reinterpret_cast<const unsigned char *>(text);
    while (*at != '\0') {
        bool control = false;
        const size_t length = character_length(at, &control);
        const bool kept = length != 0 && !control;
        const size_t taken = length != 0 ? length : 1;
        const char *bytes = kept ? reinterpret_cast<const char *>(at) : replacement;
        const size_t written = kept ? length : sizeof replacement - 1;
        if (copied + written + 1 > size)
            break;
        memcpy(out + copied, bytes, written);
        copied += written;
        at += taken;
    }
    if (size > 0)
        out[copied] = '\0';
    return copied;
}
