// What memkit writes to its standard output, and the writer that writes it
// while it hears the ending signals.
#ifndef KIT_MEMKIT_WRITER_H
#define KIT_MEMKIT_WRITER_H

#include <cstddef>

enum Form { table, csv, json, svg };

// What memkit writes to its standard output, formatted and not yet written.
// It is written where memkit also hears the ending signals: through a
// descriptor of its own that never blocks, where standard output is a pipe
// or a terminal.  The text grows to hold whatever is added before it is
// written, a section side by side or a picture as much as a row.
struct Output {
    Form form = table;
    int fd = 1;
    char *text = nullptr;
    size_t size = 0;      // bytes of room in text
    size_t length = 0;    // bytes of text
    size_t written = 0;   // of them, written
    bool started = false; // what comes before the rows has been added
    bool rows = false;    // a row has been added
    bool ended = false;   // and the end
    bool failed = false;
    int error = 0; // errno of the failure
};

// Standard output in form.
void open_output(Output *output, Form form);

// Formats onto what is not yet written, as printf does.  Should there be no
// memory for it, the output has failed, and deliver() says so.
__attribute__((format(printf, 2, 3))) void add(Output *output, const char *format, ...);
// Up to a part of length bytes, so that a long text is written in turn;
// returns how many it took.
size_t add_bytes(Output *output, const char *bytes, size_t length);

// Writes what has been added.  Returns 0 once all is written, or the number
// of the ending signal that came through signals first; -1, with errno set,
// if the write failed or there was no memory for the text, after which
// nothing is written any more.
int deliver(Output *output, int signals);

// One part of what has been added, once poll() says that the descriptor
// takes it; false, with errno set, if the write failed.  The output waits
// while it holds text not yet written.
bool write_part(Output *output);
inline bool waiting(const Output &output) {
    return !output.failed && output.written < output.length;
}

// deliver(), with signals -1 where none are heard, and until deadline, in
// milliseconds of CLOCK_MONOTONIC, unless it is -1; 1 once that has passed.
int deliver_within(Output *output, int signals, long long deadline);

// Now, in milliseconds of CLOCK_MONOTONIC.
long long monotonic_ms();

#endif
