// The machine's facts that bound the probes at once, read in-process from
// files of our own under a root folder, as the kernel would give them.
#include "cases.h"
#include "machine.h"
#include "process.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

using cases::PrintTo;

// The folders of path below root, made as needed, then the file.
void write_below(const std::string &root, const std::string &path, const std::string &text) {
    // The search starts at 1 to pass over the leading slash, so path must begin with one. Each
    // later slash ends a folder to make: "/proc/self/cgroup" makes /proc, then /proc/self, below
    // root, parents before children. The result of mkdir is ignored, since files of one case share
    // folders that exist after the first.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        mkdir((root + path.substr(0, slash)).c_str(), 0755);
    write_file(root + path, text, 0644);
}

// The fourth field is the part of the hierarchy that is mounted, the fifth where. With "/" there,
// cgroup /job is found at /sys/fs/cgroup/job.
constexpr char v2_mount[] =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";
// Under v1 each controller has a mount of its own, so the memory files lie below
// /sys/fs/cgroup/memory, whatever cgroup the cpu line names.
constexpr char v1_mounts[] =
    "25 23 0:22 / /sys/fs/cgroup rw,nosuid,nodev,noexec - tmpfs tmpfs ro,mode=755\n"
    "26 25 0:23 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "27 25 0:24 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";
// The room expected where no limit is found, as distinct from 0, which means a limit already used
// up.
constexpr std::uint64_t none = UINT64_MAX;

struct Cgroups {
    const char *what;
    std::string cgroup;    // /proc/self/cgroup
    std::string mountinfo; // /proc/self/mountinfo
    // Paths as the kernel would name them, each with its leading slash, and their text. A file not
    // listed here does not exist for the case.
    std::vector<std::pair<std::string, std::string>> files;
    // In KiB, though the files count bytes: 2147483648 less 1073741824 is 1073741824 bytes, or
    // 1048576 KiB.
    std::uint64_t room_kib;
};

class CgroupRoom : public testing::TestWithParam<Cgroups> {};

TEST_P(CgroupRoom, IsTheLeastLimitLessUsageOverItAndAbove) {
    const Scratch root;
    const Cgroups &cgroups = GetParam();
    // Both /proc files are written in every case, so "no files" gives them empty rather than
    // absent.
    write_below(root.path, "/proc/self/cgroup", cgroups.cgroup);
    write_below(root.path, "/proc/self/mountinfo", cgroups.mountinfo);
    for (const auto &[path, text] : cgroups.files)
        write_below(root.path, path, text);
    // In "the least of two limits" step leaves 1024 KiB and job above it 7168, so 1024 is
    // expected. Usage past the limit must give 0, not an unsigned difference that wraps round.
    EXPECT_EQ(cgroup_room_kib(root.path.c_str()), cgroups.room_kib);
}

// Where only /job is mounted, /job/step is looked for at /sys/fs/cgroup/step. The v1 "unlimited"
// case has no word like max, only a huge number: 9223372036854771712 bytes are 9007199254740988
// KiB, less 65536 used, so its room is a figure and not none.
INSTANTIATE_TEST_SUITE_P(
    Files, CgroupRoom,
    testing::Values(
        Cgroups{"v2, limited",
                "0::/job\n",
                v2_mount,
                {{"/sys/fs/cgroup/job/memory.max", "2147483648\n"},
                 {"/sys/fs/cgroup/job/memory.current", "1073741824\n"}},
                1048576},
        Cgroups{"v2, max here and a limit above",
                "0::/job/step\n",
                v2_mount,
                {{"/sys/fs/cgroup/job/step/memory.max", "max\n"},
                 {"/sys/fs/cgroup/job/step/memory.current", "4096\n"},
                 {"/sys/fs/cgroup/job/memory.max", "1048576\n"},
                 {"/sys/fs/cgroup/job/memory.current", "524288\n"}},
                512},
        Cgroups{"v2, the least of two limits",
                "0::/job/step\n",
                v2_mount,
                {{"/sys/fs/cgroup/job/step/memory.max", "2097152\n"},
                 {"/sys/fs/cgroup/job/step/memory.current", "1048576\n"},
                 {"/sys/fs/cgroup/job/memory.max", "8388608\n"},
                 {"/sys/fs/cgroup/job/memory.current", "1048576\n"}},
                1024},
        Cgroups{"v2, max all the way",
                "0::/job\n",
                v2_mount,
                {{"/sys/fs/cgroup/job/memory.max", "max\n"},
                 {"/sys/fs/cgroup/job/memory.current", "1048576\n"}},
                none},
        Cgroups{"v2, more used than the limit",
                "0::/job\n",
                v2_mount,
                {{"/sys/fs/cgroup/job/memory.max", "1048576\n"},
                 {"/sys/fs/cgroup/job/memory.current", "2097152\n"}},
                0},
        Cgroups{"v2, the root cgroup", "0::/\n", v2_mount, {}, none},
        Cgroups{"v2, a mount of part of the hierarchy",
                "0::/job/step\n",
                "30 23 0:26 /job /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
                {{"/sys/fs/cgroup/step/memory.max", "3145728\n"},
                 {"/sys/fs/cgroup/step/memory.current", "1048576\n"}},
                2048},
        Cgroups{"v1, limited",
                "12:cpu,cpuacct:/\n4:memory:/job\n0::/\n",
                v1_mounts,
                {{"/sys/fs/cgroup/memory/job/memory.limit_in_bytes", "268435456\n"},
                 {"/sys/fs/cgroup/memory/job/memory.usage_in_bytes", "67108864\n"},
                 {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
                 {"/sys/fs/cgroup/memory/memory.usage_in_bytes", "1073741824\n"}},
                196608},
        Cgroups{"v1, unlimited",
                "4:memory:/job\n",
                v1_mounts,
                {{"/sys/fs/cgroup/memory/job/memory.limit_in_bytes", "9223372036854771712\n"},
                 {"/sys/fs/cgroup/memory/job/memory.usage_in_bytes", "67108864\n"}},
                9007199254740988 - 65536},
        Cgroups{"no memory controller", "12:cpu,cpuacct:/job\n", v1_mounts, {}, none},
        Cgroups{"no files", "", "", {}, none}));

} // namespace
