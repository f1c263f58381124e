// memkit's output read as its tests read it, and memkit run and interrupted.
#ifndef TESTS_REPORT_H
#define TESTS_REPORT_H

#include "process.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

// A row of the CSV or JSON form: its fields by name.
using Fields = std::map<std::string, std::string>;

// The lines of text without their line ends; a last line without one counts.
std::vector<std::string> lines_of(const std::string &text);
// The words of a line, between runs of spaces.
std::vector<std::string> words_of(const std::string &line);
// The fields of a CSV line: a quoted field may hold commas, and its quotes doubled.
std::vector<std::string> csv_fields(const std::string &line);
// The rows of the CSV form, by the names of its first line; a line of
// another count of fields fails the test.
std::vector<Fields> csv_rows(const std::string &text);
// The rows of the JSON form: a list of flat objects, one a line, with
// strings (their escapes read), whole numbers and null as values; null is
// read as the empty text.
std::vector<Fields> json_rows(const std::string &text);
// JSON as memkit writes it, whole: "[", an object a line, each with the
// field first first, and "]".
bool whole_json(const std::string &text, const std::string &first = "experiment");
// A field of a row as a whole number.
long number(const Fields &row, const std::string &name);

// A run interrupted: its command, the signal, how long after its start it
// comes, and how long after that it comes again (not again if negative),
// or another signal in its place.
struct Interruption {
    std::vector<std::string> argv;
    int signal;
    double after_ms;
    double again_ms = -1;
    int again_signal = 0; // the signal again when 0
};

// Runs each and signals it as it says, reading both outputs to their end.
// Each must end by its first signal, or with status 0 before it came, and
// leave nothing that it started running: the test adopts its descendants.
// check sees each besides.  Returns how many the signal ended.
int interrupt_each(const std::vector<Interruption> &interruptions,
                   const std::function<void(const Interruption &, const Outcome &)> &check);

#endif
