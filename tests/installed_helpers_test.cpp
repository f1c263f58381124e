// The helpers module as installed: the build installed into a scratch prefix,
// a probe of one's own built out of the tree against it with pkg-config, in
// C and in C++, as a user builds one, pauses as the kit's own probes do.
#include "paused.h"
#include "process.h"
#include "report.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <sys/syscall.h>
#include <vector>

namespace {

// A probe, and how it is built: "$1" is the program to make, "$2" its source
// among the fixtures.  The kit's null is built by the build.
struct Own {
    const char *name;
    const char *source;  // null for the kit's own
    const char *command; // run by sh
    int pauses;
    const char *last; // the name of its last pause, or null
};

void PrintTo(const Own &own, std::ostream *os) {
    *os << own.name;
}

// Warnings as errors, in the language's standard: the header is clean C and
// C++.  c++ links libstdc++ and libm, which the probe does not use; with
// --as-needed they are not among its libraries, as the kit's are not.
const Own probes[] = {
    {"null", nullptr, nullptr, 1, nullptr},
    {"own_c", "own_probe.c",
     "cc -std=c11 -Wall -Wextra -Wpedantic -Wconversion -Wstrict-prototypes -Werror "
     "-o \"$1\" \"$2\" $(pkg-config --cflags --libs memkit-helpers)",
     2, "dirty"},
    {"own_cxx", "own_probe.cpp",
     "c++ -std=c++20 -Wall -Wextra -Wpedantic -Wconversion -Werror -Wl,--as-needed "
     "-o \"$1\" \"$2\" $(pkg-config --cflags --libs memkit-helpers)",
     2, nullptr},
};

// Installs the build under prefix, as a user does.
void install(const std::string &prefix) {
    const Outcome installed = run({CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", prefix});
    ASSERT_TRUE(exited(installed.status, 0)) << installed.out << installed.err;
}

// pkg-config, and what it finds, reads the install under prefix first.
Inherit from_install(const std::string &prefix) {
    Inherit inherit;
    inherit.environment = {"PKG_CONFIG_PATH=" + prefix + "/" LIBRARY_DIR "/pkgconfig"};
    return inherit;
}

bool pkg_config_missing() {
    return !exited(run({"/bin/sh", "-c", "command -v pkg-config"}).status, 0);
}

// Whether pid is blocked reading its standard input within limit seconds:
// /proc/PID/syscall names the call and its arguments while it waits.
bool reads_its_input(pid_t pid, double limit) {
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    const std::string waiting = std::to_string(SYS_read) + " 0x0 ";
    const double start = now();
    while (slurp(path).rfind(waiting, 0) != 0) {
        if (now() - start > limit)
            return false;
        pause_briefly();
    }
    return true;
}

class Installed : public testing::TestWithParam<Own> {};

TEST_P(Installed, PausesAsTheKitsProbesDo) {
    const Own &own = GetParam();
    const Scratch scratch;
    ASSERT_FALSE(scratch.path.empty());
    std::string program = null_probe;
    const std::string prefix = scratch.path + "/prefix";
    if (own.source != nullptr) {
        if (pkg_config_missing())
            GTEST_SKIP() << "pkg-config is not installed (Debian: apt-get install pkgconf)";
        ASSERT_NO_FATAL_FAILURE(install(prefix));
        program = scratch.path + "/" + own.name;
        const Outcome built = run(
            {"/bin/sh", "-c", own.command, "sh", program, std::string(FIXTURES) + "/" + own.source},
            from_install(prefix), 60);
        ASSERT_TRUE(exited(built.status, 0)) << built.out << built.err;
    }
    EXPECT_EQ(needed_libraries(program), std::vector<std::string>{"libc.so.6"});

    // Its input at its end: every banner, and it ends at once.
    Running running = launch({program});
    const Outcome ended = finish(running);
    std::string banners;
    for (int pause = 0; pause < own.pauses; pause++) {
        if (pause + 1 == own.pauses && own.last != nullptr)
            banners += std::string("pause ") + own.last + "\n";
        banners += banner(running.pid);
    }
    EXPECT_EQ(ended.out, banners);
    EXPECT_EQ(ended.err, "");
    EXPECT_TRUE(exited(ended.status, 0)) << describe(ended.status);

    // On pipes: each banner whole while it waits for its input, and the next
    // only after an Enter.
    const Paused paused = pause_at_banner({program});
    for (int pause = 0; pause < own.pauses; pause++) {
        SCOPED_TRACE("pause " + std::to_string(pause + 1));
        if (pause + 1 == own.pauses && own.last != nullptr) {
            const std::string named = std::string("pause ") + own.last + "\n" + banner(paused.pid);
            EXPECT_EQ(read_some(paused.output, named.size(), 5), named);
        } else
            EXPECT_EQ(next_pause(paused, 5), paused.pid);
        EXPECT_TRUE(reads_its_input(paused.pid, 5)) << "not waiting on its standard input";
        go_on(paused);
    }
    EXPECT_EQ(read_some(paused.output, 1, 5), "") << "more after its last pause";
    EXPECT_TRUE(exited(let_go(paused), 0));
    if (own.source == nullptr)
        return;

    // The installed memkit measures it at its pauses, by their numbers or names.
    const Outcome measured = run({prefix + "/bin/memkit", "-f", "csv", "--", program});
    EXPECT_TRUE(exited(measured.status, 0)) << describe(measured.status) << measured.err;
    const std::vector<Fields> rows = csv_rows(measured.out);
    ASSERT_EQ(rows.size(), static_cast<size_t>(own.pauses)) << measured.out;
    for (size_t pause = 0; pause < rows.size(); pause++) {
        const bool named = pause + 1 == rows.size() && own.last != nullptr;
        EXPECT_EQ(rows[pause].at("pause"), named ? own.last : std::to_string(pause + 1));
        EXPECT_EQ(number(rows[pause], "processes"), 1);
    }
    // 64 KiB of blocks written all over since the first pause.
    EXPECT_GE(number(rows[1], "Private_Dirty"), number(rows[0], "Private_Dirty") + 64);
}

INSTANTIATE_TEST_SUITE_P(Probes, Installed, testing::ValuesIn(probes),
                         [](const testing::TestParamInfo<Own> &info) {
                             return std::string(info.param.name);
                         });

// What pkg-config says of the install is where it put the header and the
// library, and the project's version.
TEST(InstalledFiles, AreWherePkgConfigSays) {
    if (pkg_config_missing())
        GTEST_SKIP() << "pkg-config is not installed (Debian: apt-get install pkgconf)";
    const Scratch scratch;
    ASSERT_FALSE(scratch.path.empty());
    const std::string prefix = scratch.path + "/prefix";
    ASSERT_NO_FATAL_FAILURE(install(prefix));
    const struct {
        const char *option;
        std::string says;
    } answers[] = {
        {"--cflags", "-I" + prefix + "/include/memkit \n"},
        {"--libs", "-L" + prefix + "/" LIBRARY_DIR " -lmemkit-helpers \n"},
        {"--modversion", VERSION "\n"},
    };
    for (const auto &answer : answers) {
        SCOPED_TRACE(answer.option);
        const Outcome said =
            run({"/bin/sh", "-c", "pkg-config \"$1\" memkit-helpers", "sh", answer.option},
                from_install(prefix));
        EXPECT_TRUE(exited(said.status, 0)) << said.err;
        EXPECT_EQ(said.out, answer.says);
    }
    EXPECT_NE(slurp(prefix + "/include/memkit/helpers.h").find("int interlude(void);"),
              std::string::npos);
    EXPECT_EQ(slurp(prefix + "/" LIBRARY_DIR "/libmemkit-helpers.a").rfind("!<arch>\n", 0), 0U);
}

} // namespace
