/*
 * Splits a maps line where it stands, without copying it, and compares mappings by device and
 * inode.
 */
#include "maps.h"

#include <cstdlib>
#include <cstring>

bool read_maps_line(const char *line, Mapping *mapping) {
    const char *permissions = strchr(line, ' ');
    const char *offset = permissions == nullptr ? nullptr : strchr(permissions + 1, ' ');
    const char *device = offset == nullptr ? nullptr : strchr(offset + 1, ' ');
    // Counted from the space before the permissions: in " r-xp" the x is at index 3, so four
    // characters must be there.
    if (device == nullptr || strlen(permissions) < 4)
        return false;
    char *end = nullptr;
    mapping->major = strtoul(device + 1, &end, 16);
    if (*end != ':')
        return false;
    mapping->minor = strtoul(end + 1, &end, 16);
    mapping->inode = strtoul(end, &end, 10);
    while (*end == ' ')
        end++;
    mapping->executable = permissions[3] == 'x';
    mapping->inaccessible = strncmp(permissions + 1, "---", 3) == 0;
    // Points into the caller's line, so it lasts no longer than that.
    mapping->name = end;
    return true;
}

bool same_file(const Mapping &one, const Mapping &other) {
    return one.major == other.major && one.minor == other.minor && one.inode == other.inode;
}
