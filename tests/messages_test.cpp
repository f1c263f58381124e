// What memkit reads of a probe's output and errors, in-process, fed the
// text whole and a byte at a time: the reading must not depend on where a
// read() ends.
#include "cases.h"
#include "messages.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using cases::PrintTo;

const std::string last_line = "press <Enter> when you're done\n";
// A whole banner for id, as the probes print it.
std::string banner_of(const std::string &id) {
    // The id is text rather than a pid_t so that a case can give one no process has, such as 042,
    // +42 or nothing.
    return "pid " + id + "\n------------------------------------------\ngo check /proc/" + id +
           "/smaps; I'll wait...\n" + last_line;
}

// gtest looks for PrintTo in the namespace of the type it prints, so the using-declaration above
// has to stay beside this type.
struct Output {
    const char *what;
    std::string text;
    std::vector<pid_t> pids; // the banners' ids, in order
};

class BannerText : public testing::TestWithParam<Output> {};

// One Banners takes every piece, so a line cut between two calls has to be carried over in it.
// With part 7, a text of 20 bytes goes in as 7, 7 and 6. A part of 0 would never end the loop.
std::vector<pid_t> banners_in(const std::string &text, size_t part) {
    auto banners = std::make_unique<Banners>();
    banners->announced = -1;
    // No case expects more than two ids, so the spare room lets a wrongly found third show up as a
    // mismatch.
    pid_t pids[4] = {};
    int found = 0;
    for (size_t at = 0; at < text.size(); at += part)
        read_banner_text(banners.get(), text.data() + at, std::min(part, text.size() - at), 4, pids,
                         &found);
    // Pointers cannot form a list of pid_t, so the braces pick the constructor from a range: the
    // first found ids, gathered over all the calls.
    return {pids, pids + found};
}

TEST_P(BannerText, AreFoundWhereverAReadEnds) {
    for (const size_t part : {GetParam().text.size() + 1, size_t{1}, size_t{7}}) {
        SCOPED_TRACE(part);
        EXPECT_EQ(banners_in(GetParam().text, part), GetParam().pids);
    }
}

// An id is reported only once the last line follows, and only once: a second last line adds
// nothing, and a newer first line replaces the id waiting (1, then 9, gives 9). The id must be
// plain digits from 1 to 2147483647, filling the rest of its line. A line of line_size bytes or
// more is passed over to its end, so its tail counts neither as a first line nor as a last one;
// line_size - 1 bytes and the line end still fit.
INSTANTIATE_TEST_SUITE_P(
    Output, BannerText,
    testing::Values(
        Output{"one banner", banner_of("321"), {321}},
        Output{
            "two, with other lines between", banner_of("5") + "other\n" + banner_of("6"), {5, 6}},
        Output{"a line before", "said first\n" + banner_of("42"), {42}},
        Output{"text before the first line", "x" + banner_of("42"), {}},
        Output{"a NUL byte before the first line", std::string(1, '\0') + banner_of("42"), {}},
        Output{
            "a NUL byte in the first line", "pid 4" + std::string(1, '\0') + "2\n" + last_line, {}},
        Output{"no id", banner_of(""), {}}, Output{"an id of 0", banner_of("0"), {}},
        Output{"a leading zero", banner_of("042"), {}}, Output{"a sign", banner_of("+42"), {}},
        Output{"something after the id", "pid 42 \n" + last_line, {}},
        Output{"an id past a pid's range", banner_of("2147483648"), {}},
        Output{"the largest id", banner_of("2147483647"), {2147483647}},
        Output{"a last line alone", last_line, {}},
        Output{"a last line twice", banner_of("7") + last_line, {7}},
        Output{"the first line again", "pid 1\n" + banner_of("9"), {9}},
        Output{"a first line too long, its end a first line's",
               "pid 1\n" + std::string(line_size, 'x') + "pid 2\n" + last_line,
               {1}},
        Output{"a last line too long, its end a last line's",
               "pid 1\n" + std::string(line_size, 'x') + last_line,
               {}},
        Output{"the longest line that fits",
               "pid 1\n" + std::string(line_size - 1, 'x') + "\n" + last_line,
               {1}}));

struct ErrorText {
    const char *what;
    std::string text;
    unsigned long long missing; // the count told
    std::string kept;           // all that is not the count
};

class ErrorTexts : public testing::TestWithParam<ErrorText> {};

TEST_P(ErrorTexts, CountIsFoundAndTheRestKept) {
    // The first size gives the whole text in one call. At 4095, the longest count case, 70045
    // bytes, takes 17 full pieces and one of 430.
    for (const size_t part : {GetParam().text.size() + 1, size_t{1}, size_t{4095}}) {
        SCOPED_TRACE(part);
        auto errors = std::make_unique<Errors>();
        const std::string &text = GetParam().text;
        for (size_t at = 0; at < text.size(); at += part)
            read_error_text(errors.get(), text.data() + at, std::min(part, text.size() - at));
        // Has to come before the checks: a text without a final line end is complete only now, and
        // is then kept as it stands, even if it reads like a count.
        end_error_text(errors.get());
        EXPECT_EQ(take_missing(errors.get()), GetParam().missing);
        // Taken once: the next pause's count starts at 0.
        EXPECT_EQ(take_missing(errors.get()), 0u);
        const std::string &kept = GetParam().kept;
        EXPECT_EQ(std::string(errors->kept, errors->kept_length), kept.substr(0, kept_size));
        // Both sizes are unsigned, so without the test a short text, such as the 4 bytes of
        // "a\nb\n", would wrap around to a huge number.
        EXPECT_EQ(errors->dropped, kept.size() > kept_size ? kept.size() - kept_size : 0);
    }
}

const std::string count = "clean: 5 of 64 blocks could not be obtained\n";

// A count line is taken out of what is kept, and the number told is its first, 5 and not 64. A
// second count line is taken out too, but changes nothing. The name may itself hold colons and
// spaces. A line with no name, no number, or anything after the last word is kept whole, as is one
// that is too long.
INSTANTIATE_TEST_SUITE_P(
    Errors, ErrorTexts,
    testing::Values(
        ErrorText{"nothing", "", 0, ""}, ErrorText{"the count alone", count, 5, ""},
        ErrorText{"the count after other lines", "a\nb\n" + count, 5, "a\nb\n"},
        ErrorText{"the count after more than is kept", std::string(70000, 'x') + "\n" + count, 5,
                  std::string(70000, 'x') + "\n"},
        ErrorText{"a name with colons and spaces",
                  "/a b: c/clean: 7 of 9 blocks could not be obtained\n", 7, ""},
        ErrorText{"the first count of two", count + "clean: 6 of 64 blocks could not be obtained\n",
                  5, ""},
        ErrorText{"no name", "5 of 64 blocks could not be obtained\n", 0,
                  "5 of 64 blocks could not be obtained\n"},
        ErrorText{"no count", "clean:  of 64 blocks could not be obtained\n", 0,
                  "clean:  of 64 blocks could not be obtained\n"},
        ErrorText{"something after it", "clean: 5 of 64 blocks could not be obtained.\n", 0,
                  "clean: 5 of 64 blocks could not be obtained.\n"},
        ErrorText{"no line end", "clean: 5 of 64 blocks could not be obtained", 0,
                  "clean: 5 of 64 blocks could not be obtained"},
        ErrorText{"a line too long, its end a count", std::string(line_size, 'x') + count, 0,
                  std::string(line_size, 'x') + count}));

} // namespace
