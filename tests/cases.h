// The cases of a table of tests, as GoogleTest prints each one, and CTest
// names each test after it: by what the case is.
#ifndef TESTS_CASES_H
#define TESTS_CASES_H

#include <ostream>
#include <string>

namespace cases {

template <typename Case>
concept Named = requires(const Case &c) {
    std::string(c.what);
};

// A case prints as its what; a table brings it in with "using cases::PrintTo;"
// in its own namespace, where GoogleTest looks for it.
template <Named Case> void PrintTo(const Case &c, std::ostream *os) {
    *os << c.what;
}

} // namespace cases

#endif
