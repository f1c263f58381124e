#include "smaps.h"

#include "maps.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// The files that the process runs code from; their mappings are the program
// and its libraries, not what the probe added.
constexpr int max_files = 64;

// A field's name ends in a colon; a mapping's head line starts with its range.
bool is_head(const char *line) {
    const char *space = strchr(line, ' ');
    return space != nullptr && space > line && space[-1] != ':';
}

// The mappings of files with execute permission; -1 if maps cannot be read.
int executable_files(FILE *maps, Mapping *files) {
    int count = 0;
    char line[PATH_MAX + 128];
    Mapping mapping{};
    while (fgets(line, sizeof line, maps) != nullptr && count < max_files)
        if (is_head(line) && read_maps_line(line, &mapping) && mapping.executable &&
            mapping.inode != 0)
            files[count++] = mapping;
    return ferror(maps) ? -1 : count;
}

// Where a mapping's fields are summed: none, the probe's, or the stack's.
enum Counted { not_counted, by_probe, as_stack };

// Whether a mapping, by its head line, is memory that the probe added or its
// [stack], and whether it is reserved.
Counted counted_as(const char *line, const Mapping *files, int file_count, bool *reserved) {
    Mapping mapping{};
    if (!read_maps_line(line, &mapping))
        return not_counted;
    *reserved = mapping.inaccessible;
    if (*mapping.name == '\0' || *mapping.name == '\n')
        return by_probe;
    if (strncmp(mapping.name, "[stack]", 7) == 0)
        return as_stack;
    if (*mapping.name == '[')
        return strncmp(mapping.name, "[heap]", 6) == 0 || strncmp(mapping.name, "[anon", 5) == 0
                   ? by_probe
                   : not_counted;
    for (int at = 0; at < file_count; at++)
        if (same_file(files[at], mapping))
            return not_counted;
    return by_probe;
}

FILE *open_of(pid_t pid, const char *name) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/%s", pid, name);
    return fopen(path, "re");
}

} // namespace

bool sum_smaps(FILE *maps, FILE *smaps, long *figures, long *stack) {
    Mapping files[max_files];
    const int file_count = executable_files(maps, files);
    if (file_count < 0)
        return false;
    for (int figure = 0; figure < figure_count; figure++)
        if (figure_table[figure].source == smaps_field ||
            figure_table[figure].source == smaps_inaccessible)
            figures[figure] = stack[figure] = 0;
    Counted counted = not_counted;
    bool reserved_area = false;
    char line[PATH_MAX + 128];
    while (fgets(line, sizeof line, smaps) != nullptr) {
        if (is_head(line)) {
            counted = counted_as(line, files, file_count, &reserved_area);
            continue;
        }
        long *sums = counted == as_stack ? stack : figures;
        for (int figure = 0; counted != not_counted && figure < figure_count; figure++) {
            const char *name = figure_table[figure].name;
            const size_t length = strlen(name);
            if (figure_table[figure].source != smaps_field || strncmp(line, name, length) != 0 ||
                line[length] != ':')
                continue;
            const long kb = strtol(line + length + 1, nullptr, 10);
            sums[figure] += kb;
            // What is inaccessible is counted by its Size.
            for (int of = 0; reserved_area && figure == size && of < figure_count; of++)
                if (figure_table[of].source == smaps_inaccessible)
                    sums[of] += kb;
        }
    }
    return ferror(smaps) == 0;
}

long status_field(FILE *status, const char *name) {
    long value = -1;
    char line[256];
    const size_t length = strlen(name);
    while (fgets(line, sizeof line, status) != nullptr)
        if (strncmp(line, name, length) == 0)
            value = strtol(line + length, nullptr, 10);
    return value;
}

// The command name, field 2, may hold spaces and parentheses; the fields
// after its last ')' do not.
long stat_field_of(FILE *stat, int place) {
    char text[1024];
    const size_t length = fread(text, 1, sizeof text - 1, stat);
    text[length] = '\0';
    // From the space before field 3 to the one before field place.
    const char *field = place < 3 ? nullptr : strrchr(text, ')');
    for (int skipped = 0; field != nullptr && skipped < place - 2; skipped++)
        field = strchr(field + 1, ' ');
    return field == nullptr ? -1 : strtol(field, nullptr, 10);
}

bool measure(pid_t pid, long *figures, long *stack) {
    FILE *files[] = {open_of(pid, "maps"), open_of(pid, "smaps"), open_of(pid, "status"),
                     open_of(pid, "stat"), open_of(pid, "smaps_rollup")};
    bool read = true;
    for (const FILE *file : files)
        read = read && file != nullptr;
    read = read && sum_smaps(files[0], files[1], figures, stack);
    for (int figure = 0; read && figure < figure_count; figure++) {
        char name[32];
        snprintf(name, sizeof name, "%s:", figure_table[figure].name);
        const Source source = figure_table[figure].source;
        if (source == status_line || source == rollup_line) {
            FILE *lines = source == status_line ? files[2] : files[4];
            rewind(lines);
            figures[figure] = status_field(lines, name);
        } else if (source == stat_field) {
            rewind(files[3]);
            figures[figure] = stat_field_of(files[3], figure_table[figure].field);
        }
        read = figures[figure] >= 0;
    }
    for (FILE *file : files)
        if (file != nullptr)
            fclose(file);
    return read;
}
