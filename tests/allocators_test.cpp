// The lookup of allocators in-process, in folders of the test's own making.
#include "allocators.h"
#include "process.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Any shared object for this machine: the C library that we run with.
std::string a_shared_object() {
    // Each line of the maps ends with the file's path, so the last space before the match is where
    // the path starts. "/libc.so.6" is 10 characters long: for /usr/lib/libc.so.6 the match is 8
    // past the start, and the length is 8 + 10 = 18.
    const std::string maps = slurp("/proc/self/maps");
    const size_t at = maps.find("/libc.so.6");
    EXPECT_NE(at, std::string::npos);
    const size_t start = maps.rfind(' ', at) + 1;
    return maps.substr(start, at + 10 - start);
}

struct Lookup {
    bool found = false;
    // The lookup gets a bare pointer to these, with no length beside it, so the room for
    // max_allocators must be there before the call.
    std::vector<Allocator> allocators = std::vector<Allocator>(max_allocators);
    int count = 0;
    std::string err; // what it wrote on standard error
};

// Runs the lookup with descriptor 2 turned to a file in a scratch folder, then puts the old one
// back and reads the file. Nothing may return between the two dup2 calls, or the rest of the tests
// would lose their standard error.
Lookup look_up(const std::string &list, const std::string &folder) {
    Lookup lookup;
    const Scratch scratch;
    const std::string errors = scratch.path + "/err";
    // Text still buffered from before belongs to the real standard error, not to the file.
    fflush(stderr);
    const int saved = dup(2);
    const int file = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(file, 2);
    close(file);
    lookup.found =
        find_allocators(list.c_str(), folder.c_str(), lookup.allocators.data(), &lookup.count);
    // Whatever the lookup left buffered must reach the file before descriptor 2 is switched back.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    lookup.err = slurp(errors);
    return lookup;
}

// A folder in which the known names fare differently: jemalloc is a real shared object, tcmalloc
// is a text file, and mimalloc is absent. The tests of refusals rely on all three.
struct Installed {
    Scratch folder;
    std::string library = a_shared_object();
    Installed() {
        write_file(folder.path + "/libjemalloc.so.2", slurp(library), 0644);
        write_file(folder.path + "/libtcmalloc_minimal.so.4", "not an ELF file\n", 0644);
        // A link without a space to a library whose path has one.
        mkdir((folder.path + "/a b").c_str(), 0755);
        write_file(folder.path + "/a b/libspaced.so", slurp(library), 0644);
        // The target is relative, so it is resolved from the folder that holds the link.
        EXPECT_EQ(symlink("a b/libspaced.so", (folder.path + "/libspaced.so").c_str()), 0);
    }
};

TEST(Allocators, GlibcPreloadsNothingAndAKnownNameIsFoundInTheFolder) {
    const Installed installed;
    const Lookup lookup = look_up("glibc,jemalloc," + installed.library, installed.folder.path);
    EXPECT_EQ(lookup.err, "");
    ASSERT_TRUE(lookup.found);
    ASSERT_EQ(lookup.count, 3);
    EXPECT_STREQ(lookup.allocators[0].name, "glibc");
    EXPECT_STREQ(lookup.allocators[0].library, "");
    EXPECT_STREQ(lookup.allocators[1].name, "jemalloc");
    EXPECT_EQ(lookup.allocators[1].library, installed.folder.path + "/libjemalloc.so.2");
    EXPECT_EQ(lookup.allocators[2].name, installed.library);
    // An allocator given by path keeps that path as its name, while its library is the path with
    // links resolved.
    char real[PATH_MAX];
    ASSERT_NE(realpath(installed.library.c_str(), real), nullptr);
    EXPECT_STREQ(lookup.allocators[2].library, real);
}

struct Refusal {
    std::string list; // FOLDER stands for the folder of libraries
    std::string message;
};

void PrintTo(const Refusal &r, std::ostream *os) {
    *os << "'" << r.list << "'";
}

class Refused : public testing::TestWithParam<Refusal> {};

std::string with_folder(std::string text, const std::string &folder) {
    // The search goes on after the text just put in, so a folder whose own path contains the
    // placeholder cannot make this loop forever.
    for (size_t at = 0; (at = text.find("FOLDER", at)) != std::string::npos; at += folder.size())
        text.replace(at, 6, folder);
    return text;
}

TEST_P(Refused, WithAMessageThatSaysWhy) {
    const Installed installed;
    const std::string folder = installed.folder.path;
    const Lookup lookup = look_up(with_folder(GetParam().list, folder), folder);
    EXPECT_FALSE(lookup.found);
    EXPECT_EQ(lookup.err, "memkit: " + with_folder(GetParam().message, folder));
}

const std::string known = "glibc, jemalloc, tcmalloc, mimalloc or a path to a shared object\n";

// An empty list, or one ending in a comma, counts as holding an empty name. The files "lib
// jemalloc.so" and "a:b.so" are never made, so their messages also show that the path's characters
// are checked before the file is looked for.
INSTANTIATE_TEST_SUITE_P(
    Lists, Refused,
    testing::Values(
        Refusal{"mimalloc", "mimalloc is not installed: no FOLDER/libmimalloc.so.2 (Debian: "
                            "apt-get install libmimalloc2.0)\n"},
        Refusal{"glibc,tcmalloc", "cannot preload FOLDER/libtcmalloc_minimal.so.4: not a shared "
                                  "object for this machine\n"},
        Refusal{"FOLDER/none.so", "cannot preload FOLDER/none.so: No such file or directory\n"},
        Refusal{"FOLDER", "cannot preload FOLDER: Is a directory\n"},
        Refusal{"/bin/sh", "cannot preload /bin/sh: not a shared object for this machine\n"},
        Refusal{"FOLDER/lib jemalloc.so",
                "cannot preload FOLDER/lib jemalloc.so: LD_PRELOAD takes no space or colon\n"},
        Refusal{"FOLDER/a:b.so", "cannot preload FOLDER/a:b.so: LD_PRELOAD takes no space or "
                                 "colon\n"},
        Refusal{"FOLDER/libspaced.so", "cannot preload FOLDER/libspaced.so: it is FOLDER/a "
                                       "b/libspaced.so, and LD_PRELOAD takes no space or colon\n"},
        Refusal{"", "unknown allocator '': " + known},
        Refusal{"glibc,", "unknown allocator '': " + known},
        Refusal{"Glibc", "unknown allocator 'Glibc': " + known},
        Refusal{"jemalloc2", "unknown allocator 'jemalloc2': " + known},
        Refusal{"glibc,glibc", "allocator 'glibc' is 'glibc' again\n"}));

TEST(Allocators, TheSameLibraryByTwoNamesIsRefused) {
    const Installed installed;
    // The "/./" makes the text differ while the file stays the same, so comparing the strings
    // would not find the repeat.
    const std::string other = installed.folder.path + "/./libjemalloc.so.2";
    const Lookup lookup = look_up("jemalloc," + other, installed.folder.path);
    EXPECT_FALSE(lookup.found);
    EXPECT_EQ(lookup.err, "memkit: allocator '" + other + "' is 'jemalloc' again\n");
}

TEST(Allocators, AtMostSoMany) {
    const Installed installed;
    std::string list = "glibc";
    // With glibc in front, this makes max_allocators + 1 entries. Each is a file of its own, since
    // a repeated one would be refused for another reason; equal contents do not make two files the
    // same.
    for (int copy = 1; copy <= max_allocators; copy++) {
        const std::string path = installed.folder.path + "/copy" + std::to_string(copy) + ".so";
        write_file(path, slurp(installed.library), 0644);
        list += "," + path;
    }
    const Lookup lookup = look_up(list, installed.folder.path);
    EXPECT_FALSE(lookup.found);
    EXPECT_EQ(lookup.err,
              "memkit: at most " + std::to_string(max_allocators) + " allocators at once\n");
    // Without "glibc," exactly max_allocators entries are left, the largest number accepted.
    const Lookup fewer = look_up(list.substr(list.find(',') + 1), installed.folder.path);
    EXPECT_TRUE(fewer.found) << fewer.err;
    EXPECT_EQ(fewer.count, max_allocators);
}

TEST(Allocators, TheProbesEnvironmentHoldsTheOneLibraryOrNone) {
    // Both entries that begin with LD_PRELOAD= must go, the empty one too; B only has that text in
    // its value and must stay.
    std::string a = "A=1", old = "LD_PRELOAD=/old.so", b = "B=LD_PRELOAD=x", again = "LD_PRELOAD=";
    char *environment[] = {a.data(), old.data(), b.data(), again.data(), nullptr};
    ASSERT_EQ(environment_size(environment), 4);
    // Room for the four entries, one LD_PRELOAD added and the null at the end.
    char *entries[6];
    char preload[PATH_MAX + 16];
    Allocator glibc{};
    snprintf(glibc.name, sizeof glibc.name, "glibc");
    // Both calls are given the same entries and preload, so this result is checked before the
    // second call can write over it.
    char **plain = probe_environment(environment, glibc, entries, preload, sizeof preload);
    ASSERT_EQ(environment_size(plain), 2);
    EXPECT_STREQ(plain[0], "A=1");
    EXPECT_STREQ(plain[1], "B=LD_PRELOAD=x");
    Allocator other = glibc;
    snprintf(other.library, sizeof other.library, "/usr/lib/libother.so");
    char **preloading = probe_environment(environment, other, entries, preload, sizeof preload);
    ASSERT_EQ(environment_size(preloading), 3);
    EXPECT_STREQ(preloading[2], "LD_PRELOAD=/usr/lib/libother.so");
}

// The loader only warns when it cannot preload a library: memkit looks for
// the library's file among what the probe maps.
TEST(Allocators, APreloadedLibraryIsFoundInTheMapsByItsFile) {
    Allocator allocator{};
    // The maps give the device as major:minor in hexadecimal, here fe:01, and the inode in
    // decimal.
    allocator.major = 0xfe;
    allocator.minor = 1;
    allocator.inode = 333430;
    // Near misses: the first line has the right inode on device fe:00, the second the right device
    // with inode 333431, and the third no file at all. Device and inode must match on one line.
    const std::string maps =
        "55d0c000-55d0d000 r--p 00000000 fe:00 333430 /usr/lib/libother.so\n"
        "7ff0aea00000-7ff0aea99000 r--p 00000000 fe:01 333431 /usr/lib/libnear.so\n"
        "7ffd38816000-7ffd38837000 rw-p 00000000 00:00 0 [stack]\n";
    const std::string holding = maps + "7ff0aea99000-7ff0aeb9a000 r-xp 00099000 fe:01 333430 "
                                       "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2\n";
    for (const auto &[text, found] : {std::pair{maps, false}, std::pair{holding, true}}) {
        // The stream is opened for reading only, so the text is not written to despite the cast.
        FILE *stream = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(holds_library(stream, allocator), found) << text;
        fclose(stream);
    }
}

TEST(Allocators, TheLibraryFolderIsAbsolute) {
    // Only the first character is checked, so the test holds wherever the folder is.
    EXPECT_EQ(library_folder()[0], '/');
}

} // namespace
