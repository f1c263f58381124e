#include "smaps.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// A file by device and inode.
struct File {
    unsigned long major, minor, inode;
};

// The files that the process runs code from; their mappings are the program
// and its libraries, not what the probe added.
constexpr int max_files = 64;

// A mapping's head line in maps and smaps: its file, whether it may be run,
// whether it may be used at all, and where its name starts (at the line end
// for anonymous memory).
struct Head {
    File file;
    bool executable;
    bool inaccessible;
    const char *name;
};

// A field's name ends in a colon; a mapping's head line starts with its range.
bool is_head(const char *line) {
    const char *space = strchr(line, ' ');
    return space != nullptr && space > line && space[-1] != ':';
}

// "start-end perms offset major:minor inode name", the numbers in hexadecimal
// but the inode.
bool read_head(const char *line, Head *head) {
    const char *permissions = strchr(line, ' ');
    const char *offset = permissions == nullptr ? nullptr : strchr(permissions + 1, ' ');
    const char *device = offset == nullptr ? nullptr : strchr(offset + 1, ' ');
    if (device == nullptr || strlen(permissions) < 4)
        return false;
    char *end = nullptr;
    head->file.major = strtoul(device + 1, &end, 16);
    if (*end != ':')
        return false;
    head->file.minor = strtoul(end + 1, &end, 16);
    head->file.inode = strtoul(end, &end, 10);
    while (*end == ' ')
        end++;
    head->executable = permissions[3] == 'x';
    head->inaccessible = strncmp(permissions + 1, "---", 3) == 0;
    head->name = end;
    return true;
}

// The files mapped with execute permission; -1 if maps cannot be read.
int executable_files(FILE *maps, File *files) {
    int count = 0;
    char line[PATH_MAX + 128];
    Head head{};
    while (fgets(line, sizeof line, maps) != nullptr && count < max_files)
        if (is_head(line) && read_head(line, &head) && head.executable && head.file.inode != 0)
            files[count++] = head.file;
    return ferror(maps) ? -1 : count;
}

// Whether a mapping, by its head line, is memory that the probe added, and
// whether it is reserved.
bool added_by_probe(const char *line, const File *files, int file_count, bool *reserved) {
    Head head{};
    if (!read_head(line, &head))
        return false;
    *reserved = head.inaccessible;
    if (*head.name == '\0' || *head.name == '\n')
        return true;
    if (*head.name == '[')
        return strncmp(head.name, "[heap]", 6) == 0 || strncmp(head.name, "[anon", 5) == 0;
    for (int at = 0; at < file_count; at++)
        if (files[at].major == head.file.major && files[at].minor == head.file.minor &&
            files[at].inode == head.file.inode)
            return false;
    return true;
}

FILE *open_of(pid_t pid, const char *name) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/%s", pid, name);
    return fopen(path, "re");
}

} // namespace

bool sum_smaps(FILE *maps, FILE *smaps, long *figures) {
    File files[max_files];
    const int file_count = executable_files(maps, files);
    if (file_count < 0)
        return false;
    for (int figure = 0; figure < smaps_figures; figure++)
        figures[figure] = 0;
    bool counted = false, reserved_area = false;
    char line[PATH_MAX + 128];
    while (fgets(line, sizeof line, smaps) != nullptr) {
        if (is_head(line)) {
            counted = added_by_probe(line, files, file_count, &reserved_area);
            continue;
        }
        for (int figure = 0; counted && figure < smaps_fields; figure++) {
            const size_t length = strlen(figure_names[figure]);
            if (strncmp(line, figure_names[figure], length) != 0 || line[length] != ':')
                continue;
            const long kb = strtol(line + length + 1, nullptr, 10);
            figures[figure] += kb;
            if (figure == size && reserved_area)
                figures[reserved] += kb;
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
long minor_faults_of(FILE *stat) {
    char text[1024];
    const size_t length = fread(text, 1, sizeof text - 1, stat);
    text[length] = '\0';
    // From the space before field 3 to the one before field 10.
    const char *field = strrchr(text, ')');
    for (int skipped = 0; field != nullptr && skipped < 8; skipped++)
        field = strchr(field + 1, ' ');
    return field == nullptr ? -1 : strtol(field, nullptr, 10);
}

bool measure(pid_t pid, long *figures) {
    FILE *files[] = {open_of(pid, "maps"), open_of(pid, "smaps"), open_of(pid, "status"),
                     open_of(pid, "stat")};
    bool read = files[0] != nullptr && files[1] != nullptr && files[2] != nullptr &&
                files[3] != nullptr && sum_smaps(files[0], files[1], figures);
    if (read) {
        figures[vm_size] = status_field(files[2], "VmSize:");
        figures[minor_faults] = minor_faults_of(files[3]);
        read = figures[vm_size] >= 0 && figures[minor_faults] >= 0;
    }
    for (FILE *file : files)
        if (file != nullptr)
            fclose(file);
    return read;
}
