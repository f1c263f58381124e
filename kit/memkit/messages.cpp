/*
 * Cuts a probe's output and its errors, which may arrive in pieces of any length, into lines, and
 * acts on each line once its newline has come. The caller's Banners and Errors carry the
 * unfinished line and all other state between calls, so the bytes of each stream must be fed in
 * order to one and the same struct. In the output, an id line and a banner's last line after it
 * yield one id in pids. In the errors, a count is set aside for take_missing(), and other text is
 * gathered for pass_on().
 */
#include "messages.h"

#include "protocol.h"

#include <climits>
#include <cstring>

namespace {

// "pid N", N a process id written as printf() writes it; -1 if the line is not that.
pid_t banner_pid(const char *line, size_t length) {
    const size_t start = sizeof banner_id - 1;
    // No id is written with a 0 in front, so this refuses 0 itself as well as padded numbers.
    if (length <= start || memcmp(line, banner_id, start) != 0 || line[start] == '0' ||
        length - start > 10)
        return -1;
    // Ten digits at most reach here, and 9999999999 fits a long long, so the sum cannot overflow
    // before it is compared with INT_MAX, 2147483647.
    long long pid = 0;
    for (size_t at = start; at < length; at++) {
        if (line[at] < '0' || line[at] > '9')
            return -1;
        pid = pid * 10 + (line[at] - '0');
    }
    return pid <= INT_MAX ? static_cast<pid_t>(pid) : -1;
}

// The line has no null at its end, so the lengths must agree before memcmp() may read it.
bool is_text(const char *line, size_t length, const char *text) {
    return length == strlen(text) && memcmp(line, text, length) == 0;
}

void take_banner_line(Banners *banners, int count, pid_t *pids, int *found) {
    const char *line = banners->line;
    const size_t length = banners->length;
    const pid_t pid = banner_pid(line, length);
    const size_t named = sizeof pause_name - 1;
    if (pid > 0)
        banners->announced = pid;
    else if (length > named && memcmp(line, pause_name, named) == 0) {
        // A name of more than 63 bytes is cut, which leaves room for the null.
        const size_t kept =
            length - named < sizeof banners->named - 1 ? length - named : sizeof banners->named - 1;
        memcpy(banners->named, line + named, kept);
        banners->named[kept] = '\0';
    }
    // A last line with no first line before it ends no banner.
    else if (is_text(line, length, banner_last_line) && banners->announced > 0) {
        // The first banner of a pause takes the name and clears it, so that a later pause given
        // none does not inherit it. A name that comes after this banner waits in named for the
        // next pause.
        if (*found == 0) {
            memcpy(banners->pause, banners->named, sizeof banners->pause);
            banners->named[0] = '\0';
        }
        // An id past count is dropped, but announced is reset all the same, so that a second last
        // line cannot give the same id again.
        if (*found < count)
            pids[(*found)++] = banners->announced;
        banners->announced = -1;
    }
}

// The digits that end text[0, *end), which then ends where they start;
// false if there are none.
bool digits_before(const char *text, size_t *end, unsigned long long *value) {
    size_t start = *end;
    while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9')
        start--;
    // Nineteen digits make at most 9999999999999999999, below 2^64 (18446744073709551616), so the
    // sum below cannot overflow. On refusal *end and *value are as they were.
    if (start == *end || *end - start > 19)
        return false;
    *value = 0;
    for (size_t at = start; at < *end; at++)
        *value = *value * 10 + static_cast<unsigned>(text[at] - '0');
    *end = start;
    return true;
}

// "NAME: MISSING of COUNT blocks could not be obtained", read from its end,
// as NAME may hold anything.
bool is_count(const char *line, size_t length, unsigned long long *missing) {
    const size_t tail = strlen(missing_tail), of = strlen(missing_of),
                 count = strlen(missing_count);
    // end moves left past each part that matches. In "x: 3 of 10 blocks could not be obtained" the
    // tail goes first, then 10, which is read but not used, then the words between, then 3. Each
    // length is checked before stepping back, so a short line is not read from before its start.
    size_t end = length;
    unsigned long long total = 0;
    if (end < tail || memcmp(line + end - tail, missing_tail, tail) != 0)
        return false;
    end -= tail;
    if (!digits_before(line, &end, &total) || end < of ||
        memcmp(line + end - of, missing_of, of) != 0)
        return false;
    end -= of;
    return digits_before(line, &end, missing) && end >= count &&
           memcmp(line + end - count, missing_count, count) == 0;
}

// With 10 bytes of room, 25 bytes give 10 kept and 15 dropped; kept_length thus stops at
// kept_size.
void keep(Errors *errors, const char *bytes, size_t length) {
    const size_t room = kept_size - errors->kept_length;
    const size_t kept = length < room ? length : room;
    memcpy(errors->kept + errors->kept_length, bytes, kept);
    errors->kept_length += kept;
    errors->dropped += length - kept;
}

void take_error_line(Errors *errors) {
    unsigned long long missing = 0;
    if (is_count(errors->line, errors->length, &missing)) {
        // The first count of a pause is its own.
        if (!errors->counted)
            errors->missing = missing;
        // A further count before the next take_missing() is neither stored nor kept as text.
        errors->counted = true;
    } else {
        keep(errors, errors->line, errors->length);
        // The reader took the newline off the line, so it is put back.
        keep(errors, "\n", 1);
    }
}

} // namespace

void read_banner_text(Banners *banners, const char *bytes, size_t length, int count, pid_t *pids,
                      int *found) {
    for (size_t at = 0; at < length; at++) {
        if (bytes[at] == '\n') {
            if (!banners->skipping)
                take_banner_line(banners, count, pids, found);
            banners->skipping = false;
            banners->length = 0;
        } else if (banners->skipping) {
            continue;
        } else if (banners->length == line_size) {
            // A line of exactly line_size bytes still fits; one byte more and the whole line is
            // ignored, while the banner being read stays as it was.
            banners->skipping = true;
        } else {
            banners->line[banners->length++] = bytes[at];
        }
    }
}

void read_error_text(Errors *errors, const char *bytes, size_t length) {
    for (size_t at = 0; at < length; at++) {
        if (bytes[at] == '\n') {
            if (errors->skipping)
                keep(errors, "\n", 1);
            else
                take_error_line(errors);
            errors->skipping = false;
            errors->length = 0;
        } else if (errors->skipping) {
            keep(errors, bytes + at, 1);
        } else if (errors->length == line_size) {
            // Too long for a count: kept as it is.
            keep(errors, errors->line, errors->length);
            keep(errors, bytes + at, 1);
            errors->skipping = true;
        } else {
            errors->line[errors->length++] = bytes[at];
        }
    }
}

void end_error_text(Errors *errors) {
    keep(errors, errors->line, errors->length);
    errors->length = 0;
    errors->skipping = false;
}

// Clearing counted lets the next count be stored, so a second call with no count in between gives
// 0.
unsigned long long take_missing(Errors *errors) {
    const unsigned long long missing = errors->counted ? errors->missing : 0;
    errors->counted = false;
    errors->missing = 0;
    return missing;
}

void pass_on(const Errors &errors, const char *path, FILE *notes) {
    fwrite(errors.kept, 1, errors.kept_length, notes);
    // The bound can cut the kept text in the middle of a line; the newline then starts the note
    // below on a line of its own.
    if (errors.kept_length > 0 && errors.kept[errors.kept_length - 1] != '\n')
        fputc('\n', notes);
    if (errors.dropped > 0)
        fprintf(notes, "memkit: %s wrote %llu bytes more on its standard error, dropped\n", path,
                errors.dropped);
}
