// Text from outside as the output shows it, in-process.
#include "cases.h"
#include "printable.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using cases::PrintTo;

const std::string replaced = "\xef\xbf\xbd"; // U+FFFD

struct Text {
    const char *what;
    std::string given;
    std::string shown;
    size_t room = 64; // with the ending NUL
};

class Printable : public testing::TestWithParam<Text> {};

TEST_P(Printable, ReplacesWhatNoFormTakes) {
    char out[64];
    // A case with more room than out has would let the copy write past its end.
    ASSERT_LE(GetParam().room, sizeof out);
    const size_t length = copy_printable(out, GetParam().room, GetParam().given.c_str());
    // Building the string from out stops at the first NUL, so this also checks where the text was
    // ended; the length returned leaves that NUL out.
    EXPECT_EQ(std::string(out), GetParam().shown);
    EXPECT_EQ(length, GetParam().shown.size());
}

// Bytes that form no valid character are replaced one by one, so a surrogate's three bytes give
// three replacements. A control is a valid character and gives one, even where it takes two bytes,
// as C1 controls do; tab and line end are replaced too. A character or replacement goes in whole
// or not at all: after "ab", a two-byte character needs room for 5 with the NUL and has 4, and a
// replacement needs 6 and has 5.
INSTANTIATE_TEST_SUITE_P(
    Texts, Printable,
    testing::Values(Text{"ASCII", "/usr/lib/libjemalloc.so.2", "/usr/lib/libjemalloc.so.2"},
                    Text{"two, three and four bytes", "\xc3\xbc \xe2\x82\xac \xf0\x9f\x98\x80",
                         "\xc3\xbc \xe2\x82\xac \xf0\x9f\x98\x80"},
                    Text{"a byte that starts nothing",
                         "a\xff"
                         "b",
                         "a" + replaced + "b"},
                    Text{"a continuation alone",
                         "a\x80"
                         "b",
                         "a" + replaced + "b"},
                    Text{"a character cut short", "a\xe2\x82", "a" + replaced + replaced},
                    Text{"an overlong form", "\xc0\xaf", replaced + replaced},
                    Text{"an overlong three bytes", "\xe0\x80\xaf", replaced + replaced + replaced},
                    Text{"a surrogate", "\xed\xa0\x80", replaced + replaced + replaced},
                    Text{"past U+10FFFF", "\xf4\x90\x80\x80",
                         replaced + replaced + replaced + replaced},
                    Text{"the last code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
                    Text{"C0 controls", "a\x01\tb\n", "a" + replaced + replaced + "b" + replaced},
                    Text{"DEL", "a\x7f", "a" + replaced},
                    Text{"a C1 control, one character",
                         "a\xc2\x85"
                         "b",
                         "a" + replaced + "b"},
                    Text{"U+00A0, past the C1 controls", "\xc2\xa0", "\xc2\xa0"},
                    Text{"cut at a character's end", "ab\xc3\xbc", "ab", 4},
                    Text{"a replacement that does not fit", "ab\xff", "ab", 5},
                    Text{"no room but the NUL", "abc", "", 1}));

} // namespace
