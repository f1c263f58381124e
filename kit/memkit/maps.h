// A line of /proc/PID/maps, which also heads each mapping in smaps.
#ifndef KIT_MEMKIT_MAPS_H
#define KIT_MEMKIT_MAPS_H

// A mapping's file by device and inode (0 for anonymous memory), whether it
// may be run, whether it may be used at all, and where its name starts (at
// the line end for anonymous memory).
struct Mapping {
    unsigned long major, minor, inode;
    bool executable;
    bool inaccessible;
    const char *name;
};

// "start-end perms offset major:minor inode name", the numbers in
// hexadecimal but the inode; false if the line is not that.
bool read_maps_line(const char *line, Mapping *mapping);

// Whether two mappings are of the same file.
bool same_file(const Mapping &one, const Mapping &other);

#endif
