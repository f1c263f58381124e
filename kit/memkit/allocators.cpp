#include "allocators.h"

#include "printable.h"

#include "maps.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The allocators that Debian packages, by the name the report knows them by.
struct Known {
    const char *name;
    const char *package;
    const char *file;
};
// Only the name is compared with the list. The file is joined to the folder that the caller gives,
// and the package appears just in the message for a library that is absent.
constexpr Known known[] = {{"jemalloc", "libjemalloc2", "libjemalloc.so.2"},
                           {"tcmalloc", "libtcmalloc-minimal4", "libtcmalloc_minimal.so.4"},
                           {"mimalloc", "libmimalloc2.0", "libmimalloc.so.2"}};

constexpr char glibc[] = "glibc";
constexpr char names_known[] = "glibc, jemalloc, tcmalloc, mimalloc or a path to a shared object";

// Whether the file at fd is a program that runs on its own, which the
// dynamic loader will not preload: its dynamic section says so.
bool position_independent_program(int fd, const Elf64_Ehdr &header) {
    // Steps by the file's own e_phentsize: with e_phoff 64 and e_phentsize 56, the header at index
    // 2 is read from 64 + 2 * 56 = 176.
    for (unsigned at = 0; at < header.e_phnum; at++) {
        Elf64_Phdr segment{};
        const auto where = static_cast<off_t>(header.e_phoff + Elf64_Off{at} * header.e_phentsize);
        if (pread(fd, &segment, sizeof segment, where) != static_cast<ssize_t>(sizeof segment))
            return false;
        if (segment.p_type != PT_DYNAMIC)
            continue;
        // Only whole entries are read. An entry takes 16 bytes, so a p_filesz of 40 gives offsets
        // 0 and 16 and stops before 32.
        for (Elf64_Xword offset = 0; offset + sizeof(Elf64_Dyn) <= segment.p_filesz;
             offset += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry{};
            if (pread(fd, &entry, sizeof entry, static_cast<off_t>(segment.p_offset + offset)) !=
                    static_cast<ssize_t>(sizeof entry) ||
                entry.d_tag == DT_NULL)
                return false;
            // Shared objects and position-independent programs are both ET_DYN, so the type in the
            // header cannot tell them apart; this flag does.
            if (entry.d_tag == DT_FLAGS_1)
                return (entry.d_un.d_val & DF_1_PIE) != 0;
        }
    }
    return false;
}

// Whether the dynamic loader of a program like ours could preload path: a
// shared object of our class, byte order and machine that is no program.
// Errno says why not, or is 0 when the file is no such object.
bool preloadable(const char *path) {
    Elf64_Ehdr ours{}, theirs{};
    const int self = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    const bool compared = self >= 0 && read(self, &ours, sizeof ours) == sizeof ours;
    if (self >= 0)
        close(self);
    // O_NONBLOCK: a FIFO would wait for a writer in open().
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat file {};
    errno = 0;
    if (fstat(fd, &file) == 0 && S_ISDIR(file.st_mode))
        errno = EISDIR; // as read() would say
    bool good = S_ISREG(file.st_mode) && read(fd, &theirs, sizeof theirs) == sizeof theirs &&
                memcmp(theirs.e_ident, ELFMAG, SELFMAG) == 0 && theirs.e_type == ET_DYN;
    // Without our own header to compare, the probe's start will tell.
    if (good && compared)
        good =
            theirs.e_ident[EI_CLASS] == ours.e_ident[EI_CLASS] &&
            theirs.e_ident[EI_DATA] == ours.e_ident[EI_DATA] &&
            theirs.e_machine == ours.e_machine &&
            (theirs.e_ident[EI_CLASS] != ELFCLASS64 || !position_independent_program(fd, theirs));
    const int error = errno;
    close(fd);
    errno = error;
    return good;
}

// Resolves path into the allocator's library; false after a message.
bool take_path(const char *path, Allocator *allocator) {
    char *library = allocator->library;
    // The dynamic loader splits LD_PRELOAD at spaces and colons.
    if (strpbrk(path, " :") != nullptr) {
        fprintf(stderr, "memkit: cannot preload %s: LD_PRELOAD takes no space or colon\n", path);
        return false;
    }
    // realpath comes first, so that the file examined is the one whose name goes into LD_PRELOAD.
    // Whichever of the two fails leaves the errno that the message uses.
    if (realpath(path, library) == nullptr || !preloadable(library)) {
        fprintf(stderr, "memkit: cannot preload %s: %s\n", path,
                errno != 0 ? strerror(errno) : "not a shared object for this machine");
        return false;
    }
    // What is preloaded is the file itself, reached through no link.
    if (strpbrk(library, " :") != nullptr) {
        fprintf(stderr,
                "memkit: cannot preload %s: it is %s, and LD_PRELOAD takes no space or "
                "colon\n",
                path, library);
        return false;
    }
    struct stat file {};
    stat(library, &file);
    // Kept in the form that maps shows, device numbers and inode, so that holds_library can match
    // the file without comparing paths.
    allocator->major = major(file.st_dev);
    allocator->minor = minor(file.st_dev);
    allocator->inode = file.st_ino;
    return true;
}

// One name of the list into allocator; false after a message.
bool take(const char *name, const char *folder, Allocator *allocator) {
    // The rows show it in every form: what no form takes is replaced.
    copy_printable(allocator->name, sizeof allocator->name, name);
    allocator->library[0] = '\0';
    allocator->major = allocator->minor = allocator->inode = 0;
    if (strcmp(name, glibc) == 0)
        return true;
    if (strchr(name, '/') != nullptr)
        return take_path(name, allocator);
    for (const Known &library : known) {
        if (strcmp(name, library.name) != 0)
            continue;
        char path[PATH_MAX];
        snprintf(path, sizeof path, "%s/%s", folder, library.file);
        if (access(path, F_OK) != 0) {
            fprintf(stderr, "memkit: %s is not installed: no %s (Debian: apt-get install %s)\n",
                    name, path, library.package);
            return false;
        }
        return take_path(path, allocator);
    }
    fprintf(stderr, "memkit: unknown allocator '%s': %s\n", name, names_known);
    return false;
}

} // namespace

const char *library_folder() {
    return LIBRARY_FOLDER;
}

bool find_allocators(const char *list, const char *folder, Allocator *allocators, int *count) {
    *count = 0;
    // For "glibc,jemalloc" the first end is the comma at index 5 and one becomes "glibc"; name
    // then moves to the comma and the loop's increment steps over it. An empty list or a trailing
    // comma yields an empty name, which take refuses as unknown.
    for (const char *name = list;; name++) {
        const char *end = strchrnul(name, ',');
        char one[PATH_MAX];
        const size_t length = static_cast<size_t>(end - name);
        if (length >= sizeof one) {
            fprintf(stderr, "memkit: cannot preload %.*s: %s\n", static_cast<int>(length), name,
                    strerror(ENAMETOOLONG));
            return false;
        }
        memcpy(one, name, length);
        one[length] = '\0';
        // Checked before the slot is used: with eight taken, a ninth name must not reach
        // allocators[8].
        if (*count == max_allocators) {
            fprintf(stderr, "memkit: at most %d allocators at once\n", max_allocators);
            return false;
        }
        Allocator *allocator = &allocators[*count];
        if (!take(one, folder, allocator))
            return false;
        // Compares resolved libraries, not the names given, so a short name and a link to the same
        // file count as one. Two entries of glibc match as well, both being empty.
        for (int at = 0; at < *count; at++)
            if (strcmp(allocators[at].library, allocator->library) == 0) {
                fprintf(stderr, "memkit: allocator '%s' is '%s' again\n", one, allocators[at].name);
                return false;
            }
        // Raised only once the entry has passed, so the loop above compares it with earlier
        // entries alone.
        ++*count;
        if (*end == '\0')
            return true;
        name = end;
    }
}

// Reads maps from its current position and stops at the first match. Ask only for an allocator
// with a library, as take_pause does: glibc's record holds zeros for device and inode.
bool holds_library(FILE *maps, const Allocator &allocator) {
    char line[PATH_MAX + 128];
    Mapping mapping{};
    while (fgets(line, sizeof line, maps) != nullptr)
        if (read_maps_line(line, &mapping) && mapping.major == allocator.major &&
            mapping.minor == allocator.minor && mapping.inode == allocator.inode)
            return true;
    return false;
}

int environment_size(char *const *environment) {
    int size = 0;
    while (environment[size] != nullptr)
        size++;
    return size;
}

// No string is copied: entries points into environment and at preload, so both must outlive its
// use.
char **probe_environment(char *const *environment, const Allocator &allocator, char **entries,
                         char *preload, size_t preload_size) {
    static constexpr char name[] = "LD_PRELOAD=";
    int kept = 0;
    // The prefix compared is 11 characters and includes the equals sign, so a variable whose name
    // merely begins with LD_PRELOAD is kept.
    for (char *const *entry = environment; *entry != nullptr; entry++)
        if (strncmp(*entry, name, sizeof name - 1) != 0)
            entries[kept++] = *entry;
    if (allocator.library[0] != '\0') {
        snprintf(preload, preload_size, "%s%s", name, allocator.library);
        entries[kept++] = preload;
    }
    entries[kept] = nullptr;
    return entries;
}

bool sets_glibc_malloc(char *const *environment) {
    // Each name ends in its equals sign, so only the exact variable matches, whatever its value.
    static constexpr const char *variables[] = {
        "MALLOC_ARENA_MAX=", "MALLOC_ARENA_TEST=",      "MALLOC_CHECK_=",
        "MALLOC_MMAP_MAX_=", "MALLOC_MMAP_THRESHOLD_=", "MALLOC_PERTURB_=",
        "MALLOC_TOP_PAD_=",  "MALLOC_TRIM_THRESHOLD_="};
    static constexpr char tunables[] = "GLIBC_TUNABLES=";
    for (char *const *entry = environment; *entry != nullptr; entry++) {
        // The variable alone is not enough, since it also carries tunables of other parts of
        // glibc: "glibc.malloc.arena_max=1" counts, "glibc.pthread.rseq=0" does not.
        if (strncmp(*entry, tunables, sizeof tunables - 1) == 0 &&
            strstr(*entry, "glibc.malloc.") != nullptr)
            return true;
        for (const char *variable : variables)
            if (strncmp(*entry, variable, strlen(variable)) == 0)
                return true;
    }
    return false;
}
