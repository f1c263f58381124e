// What the probes' requests cost, in-process: glibc's chunks either side of
// its mapping threshold, and the refusal past the process's own limits.
#include "probe.h"
#include "process.h"

#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <string>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));

// 131048 bytes and the header fit in 131056, below the 128 KiB from which a
// chunk is a mapping of its own; 131049 round up to 131072, and the mapping
// takes a page more for the header.
TEST(Cost, EitherSideOfTheMappingThreshold) {
    EXPECT_EQ(chunk_bytes(131048), 131056u);
    EXPECT_EQ(chunk_bytes(131049), (131072 + 8 + page - 1) / page * page);
    // 1 MiB is 9 blocks of either: 8 of them fall short by a few hundred bytes.
    EXPECT_EQ(cost_kib(in_blocks, 1024, 131048, 1), (9u * 131056 + 1023) / 1024);
    EXPECT_EQ(cost_kib(in_blocks, 1024, 131049, 1), (9 * chunk_bytes(131049) + 1023) / 1024);
    EXPECT_EQ(cost_kib(whole, 1024, 131049, 1), 1024u);
    EXPECT_EQ(cost_kib(with_copies, 1024, 0, 1), 1536u);
    EXPECT_EQ(cost_kib(nothing, 1024, 131049, 1), 0u);
}

// Threads' blocks take as much memory as anyone's, and address space for
// each thread's stack, a guard page and, where reserved, an arena of 64 MiB.
TEST(Cost, ThreadsMapAnArenaEach) {
    const std::uint64_t blocks = cost_kib(in_blocks, 1024, 1024, 1);
    EXPECT_EQ(cost_kib(in_arenas, 1024, 1024, 1), blocks);
    const Demand four = {in_arenas, 1024, 1024, 1, 4};
    EXPECT_EQ(space_kib(four, true), blocks + 4 * (65536 + 64 + page / 1024));
    EXPECT_EQ(space_kib(four, false), blocks + 4 * (64 + page / 1024));
    EXPECT_EQ(space_kib({in_blocks, 1024, 1024}, true), blocks);
    EXPECT_EQ(space_kib({with_copies, 1024}, true), 1024u);
}

// mapped's file costs memory as well where the temporary folder is in
// memory, and address space only once.
TEST(Cost, AFileInMemoryCostsItsPages) {
    const char *before = getenv("TMPDIR");
    const std::string kept = before == nullptr ? "" : before;
    struct Folder {
        const char *path;
        std::uint64_t cost_kib;
    };
    for (const Folder folder : {Folder{"/dev/shm", 2048}, Folder{"/var/tmp", 1024}}) {
        SCOPED_TRACE(folder.path);
        setenv("TMPDIR", folder.path, 1);
        struct statfs system {};
        const bool in_memory = statfs(folder.path, &system) == 0 && system.f_type == TMPFS_MAGIC;
        // Where this machine has no tmpfs there, or one at /var/tmp.
        if (in_memory != (folder.cost_kib == 2048))
            continue;
        EXPECT_EQ(cost_kib(file_pages, 1024, 0, 1), folder.cost_kib);
        EXPECT_EQ(space_kib({file_pages, 1024}, true), 1024u);
    }
    if (before == nullptr)
        unsetenv("TMPDIR");
    else
        setenv("TMPDIR", kept.c_str(), 1);
}

// VmSize of this process, in KiB.
std::uint64_t vm_size_kib() {
    const std::string status = slurp("/proc/self/status");
    return strtoull(status.c_str() + status.find("VmSize:") + 7, nullptr, 10);
}

// Under an address-space limit with room for one but not the other, a
// request of 1 MiB in blocks of 131048 bytes is taken and one of 131049
// refused, the reason naming the room that is left.
TEST(Cost, TheAddressSpaceLimitRefusesByTheChunks) {
    const std::uint64_t below = cost_kib(in_blocks, 1024, 131048, 1);
    const std::uint64_t above = cost_kib(in_blocks, 1024, 131049, 1);
    ASSERT_LT(below, above);
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &before), 0);
    char reason[256] = "";
    bool taken = false, refused = false;
    {
        // Nothing is obtained in between: the room is what the limit leaves.
        rlimit limited = before;
        limited.rlim_cur = (vm_size_kib() + (below + above) / 2) * 1024;
        ASSERT_EQ(setrlimit(RLIMIT_AS, &limited), 0);
        taken = affordable({in_blocks, 1024, 131048}, 0, reason, sizeof reason);
        refused = !affordable({in_blocks, 1024, 131049}, 0, reason, sizeof reason);
        setrlimit(RLIMIT_AS, &before);
    }
    EXPECT_TRUE(taken);
    EXPECT_TRUE(refused);
    const std::string expected =
        "1024 KiB in blocks of 131049 bytes takes " + std::to_string(above) +
        " KiB in the allocator's chunks of " + std::to_string(chunk_bytes(131049)) +
        " bytes, more than the address space that this process's limit leaves it (ulimit -v), " +
        std::to_string((below + above) / 2) + " KiB";
    EXPECT_EQ(std::string(reason), expected);
    // Without the limit, both are taken.
    EXPECT_TRUE(affordable({in_blocks, 1024, 131049}, 0, reason, sizeof reason));
}

} // namespace
