/*
 * Turns printed tables, CSV and JSON into lines, words and fields by name, and runs commands that
 * are cut short by signals. Both row readers split the text with lines_of() and give Fields, so
 * number() serves either form. They record a mismatch as a test failure and read on, while
 * whole_json() checks the layout strictly and only returns its verdict. interrupt_each() builds on
 * launch() and finish(), and its check for survivors sees orphans only if adopt_descendants() was
 * called first.
 */
#include "report.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <sys/wait.h>

// Empty lines are kept, but a final line end adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// Spaces at either end give no empty words: "  a  b " gives "a" and "b". Tabs are part of a word.
std::vector<std::string> words_of(const std::string &line) {
    std::vector<std::string> words;
    for (size_t at = 0; at < line.size();) {
        const size_t start = line.find_first_not_of(' ', at);
        if (start == std::string::npos)
            break;
        const size_t end = line.find(' ', start);
        words.push_back(line.substr(start, end - start));
        at = end == std::string::npos ? line.size() : end;
    }
    return words;
}

std::vector<std::string> csv_fields(const std::string &line) {
    // Starts with one field, so an empty line is one empty field and each comma outside quotes
    // adds another.
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (size_t at = 0; at < line.size(); at++) {
        const char c = line[at];
        // Must be tried before the single quote, or a doubled one would close the field and open
        // it again. The text a,"b,""c""" gives the fields a and b,"c".
        if (quoted && c == '"' && at + 1 < line.size() && line[at + 1] == '"') {
            fields.back() += '"';
            at++;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// Lines are split before quotes are read, so a quoted field must not hold a line end.
std::vector<Fields> csv_rows(const std::string &text) {
    const std::vector<std::string> lines = lines_of(text);
    std::vector<Fields> rows;
    if (lines.empty())
        return rows;
    const std::vector<std::string> names = csv_fields(lines[0]);
    for (size_t line = 1; line < lines.size(); line++) {
        const std::vector<std::string> values = csv_fields(lines[line]);
        EXPECT_EQ(values.size(), names.size()) << lines[line];
        Fields row;
        // A row of the wrong length is still filled as far as names and values pair up, so later
        // checks have something to show.
        for (size_t at = 0; at < names.size() && at < values.size(); at++)
            row[names[at]] = values[at];
        rows.push_back(row);
    }
    return rows;
}

namespace {

// A JSON string from its opening quote at text[*at], escapes read; *at
// ends past its closing quote.  memkit escapes only quotes, backslashes
// and control characters, the last as \u00XX.
std::string json_string(const std::string &text, size_t *at) {
    std::string value;
    for ((*at)++; *at < text.size() && text[*at] != '"'; (*at)++) {
        if (text[*at] != '\\') {
            value += text[*at];
            continue;
        }
        (*at)++;
        if (*at < text.size() && text[*at] == 'u') {
            value += static_cast<char>(strtol(text.substr(*at + 1, 4).c_str(), nullptr, 16));
            *at += 4;
        } else if (*at < text.size()) {
            // The escaped character stands for itself, as a quote and a backslash do.
            value += text[*at];
        }
    }
    (*at)++;
    return value;
}

} // namespace

// Works a line at a time and passes over those without a brace, such as the list's own brackets.
// In {"a": 1, "b": "x"} it reads a name, skips the colon and space, reads the value, then looks
// for the quote that opens the next name.
std::vector<Fields> json_rows(const std::string &text) {
    std::vector<Fields> rows;
    EXPECT_EQ(text.substr(0, 1), "[");
    // The size is compared first because subtracting 2 from a shorter one would wrap around.
    EXPECT_EQ(text.substr(text.size() < 2 ? 0 : text.size() - 2), "]\n");
    for (const std::string &line : lines_of(text)) {
        const size_t open = line.find('{');
        if (open == std::string::npos)
            continue;
        Fields row;
        size_t at = line.find('"', open);
        while (at != std::string::npos && at < line.size()) {
            const std::string name = json_string(line, &at);
            at = line.find_first_not_of(": ", at);
            if (at == std::string::npos)
                break;
            std::string value;
            if (line[at] == '"') {
                value = json_string(line, &at);
            } else {
                const size_t end = line.find_first_of(",}", at);
                value = line.substr(at, end - at);
                at = end;
                if (value == "null")
                    value = "";
            }
            // Checked here because the map would quietly keep only the later value.
            EXPECT_EQ(row.count(name), 0u) << name << " twice in " << line;
            row[name] = value;
            at = line.find('"', at);
        }
        rows.push_back(row);
    }
    return rows;
}

// A list without objects, "[" and "]" on two lines, passes.
bool whole_json(const std::string &text, const std::string &first) {
    std::vector<std::string> lines;
    for (size_t at = 0, end = 0; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos)
            return false; // not ended by a line end
        lines.push_back(text.substr(at, end - at));
    }
    if (lines.size() < 2 || lines.front() != "[" || lines.back() != "]")
        return false;
    for (size_t at = 1; at + 1 < lines.size(); at++) {
        // The object just before the closing bracket has no comma after it: of five lines, those
        // at 1 and 2 must end in "},", and the one at 3 in "}".
        const std::string end = at + 2 == lines.size() ? "}" : "},";
        if (!lines[at].starts_with("  {\"" + first + "\": ") || !lines[at].ends_with(end))
            return false;
    }
    return true;
}

// A name that the row lacks throws from at(); an empty value, as null is read, gives 0.
long number(const Fields &row, const std::string &name) {
    return strtol(row.at(name).c_str(), nullptr, 10);
}

namespace {

void sleep_ms(double ms) {
    // Split into whole seconds and the rest, as nanosleep() takes less than a second of
    // nanoseconds: 1500.5 ms become 1 s and 500500000 ns.
    const auto nanoseconds = static_cast<long>(ms * 1e6);
    const timespec wait = {nanoseconds / 1000000000L, nanoseconds % 1000000000L};
    nanosleep(&wait, nullptr);
}

} // namespace

int interrupt_each(const std::vector<Interruption> &interruptions,
                   const std::function<void(const Interruption &, const Outcome &)> &check) {
    int interrupted = 0;
    for (const Interruption &at : interruptions) {
        const int again = at.again_signal != 0 ? at.again_signal : at.signal;
        SCOPED_TRACE("after " + std::to_string(at.after_ms) + " ms, " + strsignal(at.signal) +
                     (at.again_ms < 0 ? ""
                                      : std::string(", then ") + strsignal(again) + " " +
                                            std::to_string(at.again_ms) + " ms later"));
        Running running = launch(at.argv);
        sleep_ms(at.after_ms);
        // Goes to the program alone, not to its group, so ending its children is left to the
        // program. Until finish() reaps it the id stays its own, even if it has already ended.
        kill(running.pid, at.signal);
        if (at.again_ms >= 0) {
            sleep_ms(at.again_ms);
            kill(running.pid, again);
        }
        const Outcome outcome = finish(running);
        if (!exited(outcome.status, 0)) {
            // The first signal must be the one that ended it, even where a different one followed.
            // A run that finish() gave up on fails here as well.
            EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == at.signal)
                << describe(outcome.status) << outcome.err;
            interrupted++;
        }
        check(at, outcome);
        const bool alone = descendants_end_within(10);
        EXPECT_TRUE(alone) << "a probe outlived the report";
        // A survivor would be counted against the runs that follow, so they are left out.
        if (!alone)
            break;
    }
    return interrupted;
}
