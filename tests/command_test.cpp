// memkit measuring a command of the user's: over time or at its pauses, its
// whole process tree, its status and its output kept apart from the report,
// and nothing of it left behind.
#include "process.h"
#include "report.h"
#include "xml.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <ostream>
#include <poll.h>
#include <random>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string memkit = MEMKIT;
#ifdef SANITIZED
// A sanitized program's runtime keeps memory of its own beside what it obtains.
constexpr long slack_kib = 4096;
constexpr bool sanitized = true;
#else
constexpr long slack_kib = 256;
constexpr bool sanitized = false;
#endif
const std::string shape = SHAPE;

std::vector<std::string> with_memkit(std::vector<std::string> argv) {
    argv.insert(argv.begin(), memkit);
    return argv;
}

// The figure in the table's line that starts with label, in its column.
long table_figure(const std::string &table, const std::string &label, size_t column = 0) {
    for (const std::string &line : lines_of(table))
        if (line.rfind(label + " ", 0) == 0) {
            const std::vector<std::string> words = words_of(line.substr(label.size()));
            if (column < words.size())
                return std::stol(words[column]);
        }
    ADD_FAILURE() << "no line '" << label << "' in\n" << table;
    return -1;
}

TEST(OverTime, PeakIsWhatItObtainedAndTheSamplesShowItsShape) {
    constexpr long first = 16384, second = 8192, slack = slack_kib;
    const Outcome outcome =
        run(with_memkit({"-f", "csv", "-i", "10", "--", shape, "grow:16384", "hold:400", "free",
                         "hold:400", "grow:8192", "hold:400"}));
    ASSERT_TRUE(exited(outcome.status, 0)) << describe(outcome.status) << outcome.err;
    const std::vector<Fields> rows = csv_rows(outcome.out);
    ASSERT_GT(rows.size(), 10U);
    // Grown, freed, grown again, in that order.
    long peak = 0, last_ms = -1;
    int phase = 0;
    for (size_t at = 0; at < rows.size(); at++) {
        const Fields &row = rows[at];
        EXPECT_EQ(row.at("allocator"), "glibc");
        EXPECT_EQ(number(row, "sample"), static_cast<long>(at) + 1);
        EXPECT_GT(number(row, "ms"), last_ms);
        last_ms = number(row, "ms");
        const long rss = number(row, "Rss");
        peak = rss > peak ? rss : peak;
        if (phase == 0 && rss >= first)
            phase = 1;
        else if (phase == 1 && rss < second / 4)
            phase = 2;
        else if (phase == 2 && rss >= second)
            phase = 3;
        if (phase == 3) {
            EXPECT_LE(rss, second + slack);
        }
    }
    EXPECT_EQ(phase, 3) << outcome.out;
    EXPECT_GE(peak, first);
    EXPECT_LE(peak, first + slack);

    const Outcome table = run(with_memkit({"-i", "10", "--", shape, "grow:16384", "hold:300"}));
    ASSERT_TRUE(exited(table.status, 0)) << describe(table.status) << table.err;
    EXPECT_GE(table_figure(table.out, "peak Rss"), first);
    EXPECT_LE(table_figure(table.out, "peak Rss"), first + slack);
    EXPECT_GE(table_figure(table.out, "VmHWM"), first);
    EXPECT_GE(table_figure(table.out, "minor faults"), first / 4);
    EXPECT_GE(table_figure(table.out, "wall time, ms"), 300);
    EXPECT_EQ(table_figure(table.out, "status"), 0);
}

TEST(OverTime, ChildrenAreCountedAndPssIsTheFairShare) {
    const Outcome outcome = run(
        with_memkit({"-f", "csv", "-i", "10", "--", shape, "grow:4096", "fork:8192", "hold:500"}));
    ASSERT_TRUE(exited(outcome.status, 0)) << describe(outcome.status) << outcome.err;
    // The largest sample of both: the child's growth is over by then, where a
    // sample taken during it may pass 16 MiB of Rss with the sanitizers' own
    // pages, the child's 8 MiB not all there.
    const std::vector<Fields> rows = csv_rows(outcome.out);
    const Fields *both = nullptr;
    for (const Fields &row : rows)
        if (number(row, "processes") == 2 &&
            (both == nullptr || number(row, "Rss") > number(*both, "Rss")))
            both = &row;
    ASSERT_NE(both, nullptr) << outcome.out;
    EXPECT_GE(number(*both, "Rss"), 4096 * 2 + 8192) << outcome.out;
    // The parent's 4 MiB are shared with the child, each half of them its share.
    EXPECT_LT(number(*both, "Pss"), number(*both, "Rss") - 4096 / 2);
    EXPECT_GE(number(*both, "Pss"), 4096 + 8192);
}

// A tree of more processes than a sample measures is said to be one.
TEST(OverTime, ATreeOfMoreProcessesThanASampleMeasuresIsSaid) {
    adopt_descendants();
    for (const int children : {10, 1100}) {
        SCOPED_TRACE(children);
        std::vector<std::string> command = {"-f", "csv", "-i", "20", "--", shape};
        command.insert(command.end(), static_cast<size_t>(children), "fork:4");
        command.push_back("wait");
        Running running = launch(with_memkit(command));
        // Once a sample has found them all, the command is ended.
        const long all = children + 1 < 1024 ? children + 1 : 1024;
        long most = 0;
        for (const double start = now(); most < all && now() - start < 30;) {
            read_ready({{&running.out, &running.outcome.out}, {&running.err, &running.outcome.err}},
                       10);
            const std::string &out = running.outcome.out;
            for (const Fields &row : csv_rows(out.substr(0, out.rfind('\n') + 1)))
                // cppcheck-suppress useStlAlgorithm
                most = number(row, "processes") > most ? number(row, "processes") : most;
        }
        EXPECT_EQ(most, all);
        const std::string id = std::to_string(running.pid);
        const std::string children_of =
            std::string("/proc/").append(id).append("/task/").append(id).append("/children");
        for (const long child : numbers_in(slurp(children_of)))
            kill(static_cast<pid_t>(child), SIGKILL);
        const Outcome outcome = finish(running, 60);
        EXPECT_TRUE(exited(outcome.status, 128 + SIGKILL)) << describe(outcome.status);
        const bool said = outcome.err.find(" held 1024 processes or more: a sample measures 1024 "
                                           "of them") != std::string::npos;
        EXPECT_EQ(said, children > 1024);
        EXPECT_TRUE(descendants_end_within(5));
        end_descendants();
    }
}

// A timeline for each allocator, a line in it for each figure, a point at
// each sample: freed between its two peaks, its top at the first.
TEST(Picture, IsATimelineOfEachAllocatorsRun) {
    if (sanitized)
        GTEST_SKIP()
            << "a library preloaded comes before the sanitizers' runtime, which refuses it";
    const Library built(PRELOADED);
    const std::string &preloaded = built.path;
    const Outcome outcome =
        run(with_memkit({"-a", "glibc", "-a", preloaded, "-f", "svg", "-i", "10", "--", shape,
                         "grow:16384", "hold:200", "free", "hold:200", "grow:8192", "hold:200"}));
    ASSERT_TRUE(exited(outcome.status, 0)) << describe(outcome.status) << outcome.err;
    std::vector<Element> elements;
    ASSERT_EQ(read_xml(outcome.out, &elements), "");
    std::map<std::string, std::vector<std::string>> figures; // by allocator
    std::map<std::string, std::vector<double>> rss;          // the points' heights, by allocator
    for (size_t at = 0; at < elements.size(); at++) {
        const Element &element = elements[at];
        if (element.attributes.count("class") != 0 && element.attributes.at("class") == "series" &&
            element.attributes.count("data-figure") != 0)
            figures[element.attributes.at("data-allocator")].push_back(
                element.attributes.at("data-figure"));
        const int series = around(elements, at, "series");
        if (element.name == "circle" && series >= 0 &&
            elements[static_cast<size_t>(series)].attributes.at("data-figure") == "Rss")
            rss[elements[static_cast<size_t>(series)].attributes.at("data-allocator")].push_back(
                std::stod(element.attributes.at("cy")));
    }
    const std::vector<std::string> lines = {"Rss", "Pss", "Anonymous", "Private_Dirty"};
    EXPECT_EQ(figures, (std::map<std::string, std::vector<std::string>>{{"glibc", lines},
                                                                        {preloaded, lines}}));
    for (const std::string &allocator : {std::string("glibc"), preloaded}) {
        SCOPED_TRACE(allocator);
        const std::vector<double> &heights = rss[allocator];
        ASSERT_GT(heights.size(), 10U);
        // y grows downwards: the top is the least, 0 kB the most.  After the
        // top, near 0 (freed), then some half of the top (grown again).
        size_t top = 0;
        double zero = heights[0];
        for (size_t at = 0; at < heights.size(); at++) {
            top = heights[at] < heights[top] ? at : top;
            zero = heights[at] > zero ? heights[at] : zero;
        }
        const double half = (heights[top] + zero) / 2;
        size_t freed = top;
        while (freed < heights.size() && heights[freed] < zero - 5)
            freed++;
        size_t again = freed;
        while (again < heights.size() && (heights[again] > half + 15 || heights[again] < half - 15))
            again++;
        EXPECT_LT(freed, heights.size()) << "not freed after its top";
        EXPECT_LT(again, heights.size()) << "not grown again to half its top";
    }
}

// How a command ends, or why it cannot start, as memkit tells it.
struct Ending {
    const char *name;
    std::vector<std::string> command;
    int status;
    std::string said; // in its errors
    bool started;
};

void PrintTo(const Ending &ending, std::ostream *os) {
    *os << ending.name;
}

class Ends : public testing::TestWithParam<Ending> {};

TEST_P(Ends, WithTheCommandsStatusAsAShellGivesIt) {
    const Scratch scratch;
    write_file(scratch.path + "/not_executable", "#!/bin/sh\n", 0644);
    write_file(scratch.path + "/script", "[ \"$1\" = 'an argument' ] && exit 3\nexit 4\n", 0755);
    mkdir((scratch.path + "/folder").c_str(), 0755);
    std::vector<std::string> argv = {memkit, "--"};
    // "@/NAME" is NAME in the scratch folder.
    for (const std::string &word : GetParam().command)
        // cppcheck-suppress useStlAlgorithm
        argv.push_back(word.rfind("@/", 0) == 0 ? scratch.path + word.substr(1) : word);
    Inherit inherit;
    inherit.environment = {"PATH=" + scratch.path + ":/usr/bin:/bin"};
    const Outcome outcome = run(argv, inherit);
    EXPECT_TRUE(exited(outcome.status, GetParam().status)) << describe(outcome.status);
    std::string said = GetParam().said;
    if (said.rfind("@/", 0) == 0)
        said = scratch.path + said.substr(1);
    EXPECT_NE(outcome.err.find(said), std::string::npos) << outcome.err;
    if (GetParam().started) {
        EXPECT_EQ(table_figure(outcome.out, "status"), GetParam().status);
    } else {
        EXPECT_EQ(outcome.out, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, Ends,
    testing::Values(
        Ending{"exit", {SHAPE, "exit:3"}, 3, "ended with status 3\n", true},
        Ending{"script_without_its_interpreter",
               {"@/script", "an argument"},
               3,
               "ended with status 3\n",
               true},
        Ending{"crash", {SHAPE, "crash"}, 128 + SIGSEGV, "by SIGSEGV\n", true},
        Ending{"killed", {SHAPE, "kill"}, 128 + SIGKILL, "by SIGKILL\n", true},
        Ending{"real_time_signal",
               {SHAPE, "raise:" + std::to_string(SIGRTMIN + 3)},
               128 + SIGRTMIN + 3,
               "by SIGRTMIN+3\n",
               true},
        Ending{"not_found",
               {"no-such-command-here"},
               127,
               "memkit: no-such-command-here: command not found\n",
               false},
        Ending{"no_such_file", {"@/missing"}, 127, "@/missing: No such file or directory\n", false},
        Ending{"folder", {"@/folder"}, 126, "@/folder: Is a directory\n", false},
        Ending{"not_executable",
               {"@/not_executable"},
               126,
               "@/not_executable: Permission denied\n",
               false},
        Ending{"not_executable_on_the_path",
               {"not_executable"},
               126,
               "memkit: not_executable: Permission denied\n",
               false}),
    [](const testing::TestParamInfo<Ending> &info) { return std::string(info.param.name); });

// Past the limit on a file's size the command ends by SIGXFSZ, as in a
// shell, though memkit ignores it; one ignored before memkit stays ignored.
TEST(FileSizeLimit, EndsTheCommandAsInAShell) {
    const Scratch scratch;
    for (const bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "ignored" : "its default");
        Inherit inherit;
        if (ignored)
            inherit.ignored = {SIGXFSZ};
        const Outcome outcome =
            run({"/bin/sh", "-c", "ulimit -f 1 && exec \"$@\"", "sh", memkit, "--", "/bin/sh", "-c",
                 "exec head -c 100000 /dev/zero >" + scratch.path + "/large"},
                inherit);
        const int status = ignored ? 1 : 128 + SIGXFSZ;
        EXPECT_TRUE(exited(outcome.status, status)) << describe(outcome.status) << outcome.err;
        EXPECT_EQ(table_figure(outcome.out, "status"), status);
    }
}

// Under a limit on open files too small to read the tree's maps, memkit
// refuses at its start rather than finding nothing in them.
TEST(DescriptorLimit, TooSmallIsRefusedEnoughIsMeasured) {
    for (const int limit : {10, 64}) {
        SCOPED_TRACE(limit);
        const Outcome outcome =
            run({"/bin/sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$@\"", "sh",
                 memkit, "-f", "csv", "-i", "5", "--", shape, "grow:2048", "hold:100"});
        if (limit == 10) {
            EXPECT_TRUE(exited(outcome.status, 1)) << describe(outcome.status);
            EXPECT_NE(outcome.err.find("memkit: the limit on open files (ulimit -n) is 10: "),
                      std::string::npos)
                << outcome.err;
            EXPECT_EQ(outcome.out, "");
            continue;
        }
        ASSERT_TRUE(exited(outcome.status, 0)) << describe(outcome.status) << outcome.err;
        long peak = 0;
        for (const Fields &row : csv_rows(outcome.out))
            // cppcheck-suppress useStlAlgorithm
            peak = number(row, "Rss") > peak ? number(row, "Rss") : peak;
        EXPECT_GE(peak, 2048) << outcome.out;
    }
}

TEST(Output, OfTheCommandGoesToErrorsOrTheFileNamedNeverTheReport) {
    const Outcome outcome = run(with_memkit({"--", shape, "say:hello there"}));
    ASSERT_TRUE(exited(outcome.status, 0)) << describe(outcome.status);
    EXPECT_EQ(outcome.out.find("hello there\n"), std::string::npos);
    EXPECT_EQ(outcome.err, "hello there\n");

    const Scratch scratch;
    const std::string file = scratch.path + "/said";
    const Outcome to_file = run(with_memkit({"-o", file, "-f", "json", shape, "say:hello there"}));
    ASSERT_TRUE(exited(to_file.status, 0)) << describe(to_file.status);
    EXPECT_EQ(slurp(file), "hello there\n");
    EXPECT_EQ(to_file.err, "");
    EXPECT_TRUE(whole_json(to_file.out, "allocator")) << to_file.out;

    // At its pauses memkit passes it on, and says once that it cannot.
    const Outcome full = run(with_memkit(
        {"-m", "pauses", "-o", "/dev/full", "--", shape, "say:hello", "hold:20", "say:there"}));
    EXPECT_TRUE(exited(full.status, 0)) << describe(full.status);
    EXPECT_EQ(full.err,
              "memkit: cannot pass on the output of " + shape + ": No space left on device\n");
}

// Over time the command reads memkit's own standard input.
TEST(Input, OverTimeIsMemkitsOwn) {
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    const std::string typed = "a line for the command\n";
    ASSERT_EQ(write(in[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    close(in[1]);
    Inherit inherit;
    inherit.input = in[0];
    const Outcome outcome =
        run(with_memkit({"-f", "csv", "--", "/usr/bin/head", "-n", "1"}), inherit);
    close(in[0]);
    EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status);
    EXPECT_EQ(outcome.err, typed);
}

TEST(Allocators, EachRunsInTurnAndEachStatusIsSaid) {
    if (sanitized)
        GTEST_SKIP()
            << "a library preloaded comes before the sanitizers' runtime, which refuses it";
    const Library built(PRELOADED);
    const std::string &preloaded = built.path;
    const Outcome outcome = run(with_memkit(
        {"-a", "glibc", "-a", preloaded, "-f", "json", "--", shape, "grow:1024", "exit:4"}));
    EXPECT_TRUE(exited(outcome.status, 4)) << describe(outcome.status);
    EXPECT_NE(outcome.err.find("under glibc ended with status 4\n"), std::string::npos);
    EXPECT_NE(outcome.err.find("under " + preloaded + " ended with status 4\n"), std::string::npos)
        << outcome.err;
    ASSERT_TRUE(whole_json(outcome.out, "allocator")) << outcome.out;
    // Each run's samples, then its end, which counts them.
    std::vector<std::string> runs;
    long samples = 0;
    for (const Fields &row : json_rows(outcome.out)) {
        if (row.count("sample") != 0) {
            samples++;
            EXPECT_GE(number(row, "Rss"), 0);
            continue;
        }
        runs.push_back(row.at("allocator"));
        EXPECT_EQ(number(row, "status"), 4);
        EXPECT_EQ(number(row, "samples"), samples);
        EXPECT_GE(number(row, "VmHWM"), 1024);
        samples = 0;
    }
    EXPECT_EQ(runs, (std::vector<std::string>{"glibc", preloaded}));
}

TEST(AtPauses, AProgramOfTheHelpersIsMeasuredAtEachPauseByItsName) {
    const Outcome outcome = run(with_memkit({"-f", "csv", "--", OWN_PROBE}));
    ASSERT_TRUE(exited(outcome.status, 0)) << describe(outcome.status) << outcome.err;
    const std::vector<Fields> rows = csv_rows(outcome.out);
    ASSERT_EQ(rows.size(), 2U) << outcome.out;
    EXPECT_EQ(rows[0].at("pause"), "1");
    EXPECT_EQ(rows[1].at("pause"), "dirty");
    // 64 KiB of blocks not written, then 64 KiB written all over.
    EXPECT_GE(number(rows[0], "Size"), 64);
    EXPECT_GE(number(rows[1], "Private_Dirty"), number(rows[0], "Private_Dirty") + 64);
    // Its banners go where its output goes.
    EXPECT_NE(outcome.err.find("pause dirty\npid "), std::string::npos) << outcome.err;

    // Over time, where it is asked for, it has no pauses: its input is at its end.
    const Outcome sampled = run(with_memkit({"-m", "time", "-f", "csv", "--", OWN_PROBE}));
    ASSERT_TRUE(exited(sampled.status, 0)) << describe(sampled.status) << sampled.err;
    for (const Fields &row : csv_rows(sampled.out))
        EXPECT_EQ(row.at("pause"), "");
}

// A banner that names a process not of the command's tree is passed over,
// not awaited: the command runs to its end.
TEST(AtPauses, ABannerOfAnotherProcessIsPassedOver) {
    const Outcome outcome =
        run(with_memkit({"-m", "pauses", "-f", "csv", "--", "/bin/sh", "-c",
                         "echo 'pid 1'; echo \"press <Enter> when you're done\"; echo after"}));
    ASSERT_TRUE(exited(outcome.status, 0)) << describe(outcome.status) << outcome.err;
    EXPECT_TRUE(csv_rows(outcome.out).empty()) << outcome.out;
    EXPECT_NE(outcome.err.find("memkit: /bin/sh named process 1 in a banner, not one of its own: "
                               "passed over\n"),
              std::string::npos)
        << outcome.err;
    EXPECT_NE(outcome.err.find("after\n"), std::string::npos) << outcome.err;
}

// A signal at any moment ends memkit by it, the command and all it started
// with it, the orphan in a session of its own too.
TEST(Signals, EndTheCommandsTreeAtAnyMoment) {
    adopt_descendants();
    std::mt19937 moments(std::random_device{}());
    std::uniform_int_distribution<int> within(0, 400);
    std::vector<Interruption> interruptions;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGINT, SIGTERM, SIGQUIT}) {
        // cppcheck-suppress useStlAlgorithm
        interruptions.push_back({with_memkit({"-i", "5", "--", shape, "fork:1024", "orphan",
                                              "grow:2048", "hold:100", "wait"}),
                                 signal, static_cast<double>(within(moments))});
    }
    interruptions.push_back({with_memkit({"-f", "csv", "--", shape, "orphan", "wait"}), SIGTERM,
                             static_cast<double>(within(moments)), 1});
    const int ended = interrupt_each(interruptions, [](const Interruption &,
                                                       const Outcome &outcome) {
        if (outcome.err.find("ended by SIGKILL") != std::string::npos) {
            EXPECT_NE(outcome.err.find("memkit: the report is cut short by SIG"), std::string::npos)
                << outcome.err;
        }
    });
    EXPECT_EQ(ended, static_cast<int>(interruptions.size()));
    end_descendants();
}

// A reader of memkit's outputs that goes away while the command runs.
struct Gone {
    const char *name;
    std::vector<std::string> argv;
    std::string awaited; // on its errors before the reader goes
    int closed;          // 1: the report's reader, 2: the errors'
    bool by_sigpipe;     // memkit ends by SIGPIPE; else with status 0, its report whole
};

void PrintTo(const Gone &gone, std::ostream *os) {
    *os << gone.name;
}

class ReaderGone : public testing::TestWithParam<Gone> {};

TEST_P(ReaderGone, LeavesNothingOfTheCommandRunning) {
    adopt_descendants();
    Running running = launch(with_memkit(GetParam().argv));
    ASSERT_TRUE(await_output(running, &Outcome::err, GetParam().awaited, 10))
        << running.outcome.err;
    int &reader = GetParam().closed == 1 ? running.out : running.err;
    close(reader);
    reader = -1;
    const Outcome outcome = finish(running);
    if (GetParam().by_sigpipe) {
        EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == SIGPIPE)
            << describe(outcome.status);
    } else {
        EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status);
        EXPECT_TRUE(whole_json(outcome.out, "allocator")) << outcome.out;
    }
    EXPECT_TRUE(descendants_end_within(5));
    end_descendants();
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ReaderGone,
    testing::Values(Gone{"the_reports",
                         {"-f", "csv", "-i", "5", "--", SHAPE, "fork:1024", "orphan", "wait"},
                         "child ",
                         1,
                         true},
                    Gone{"of_the_output_passed_on_at_pauses",
                         {"-m", "pauses", "-f", "json", "--", SHAPE, "say:x", "hold:50", "say:x",
                          "hold:50", "say:x", "hold:50", "say:x"},
                         "x\n",
                         2,
                         false}),
    [](const testing::TestParamInfo<Gone> &info) { return std::string(info.param.name); });

// At its pauses memkit passes the command's output on to its errors; a
// reader of those that takes nothing keeps no signal from being heard.
TEST(Signals, AreHeardWhileTheCommandsOutputWaitsForItsReader) {
    adopt_descendants();
    Running running = launch(with_memkit(
        {"-m", "pauses", "--", "/bin/sh", "-c", "head -c 1000000 /dev/zero; exec sleep 100"}));
    // Full: memkit waits to pass on the rest.
    const int room = fcntl(running.err, F_GETPIPE_SZ);
    ASSERT_GT(room, 0);
    int held = 0;
    for (const double start = now(); held < room && now() - start < 10; pause_briefly())
        ASSERT_EQ(ioctl(running.err, FIONREAD, &held), 0);
    ASSERT_GE(held, room);
    kill(running.pid, SIGTERM);
    // Its tree ended while its errors are still full; then they are read.
    const std::string id = std::to_string(running.pid);
    const std::string children = "/proc/" + id + "/task/" + id + "/children";
    const double start = now();
    while (!numbers_in(slurp(children)).empty() && now() - start < 10)
        pause_briefly();
    EXPECT_TRUE(numbers_in(slurp(children)).empty()) << "the command still runs";
    const Outcome outcome = finish(running);
    EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == SIGTERM)
        << describe(outcome.status);
    EXPECT_TRUE(descendants_end_within(5));
    end_descendants();
}

// On a terminal, the command that reads it is given it, and gets the line
// typed; a ^C typed ends it and memkit by SIGINT.
TEST(Terminal, IsTheCommandsWhileItRuns) {
    for (const bool interrupted : {false, true}) {
        SCOPED_TRACE(interrupted ? "^C" : "a line");
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        const std::string slave = ptsname(master);
        const std::vector<std::string> argv = interrupted
                                                  ? with_memkit({"--", shape, "wait"})
                                                  : with_memkit({"--", "/usr/bin/head", "-n", "1"});
        std::vector<char *> args(argv.size() + 1, nullptr);
        for (size_t at = 0; at < argv.size(); at++)
            args[at] = const_cast<char *>(argv[at].c_str());
        const pid_t pid = fork();
        if (pid == 0) {
            setsid();
            const int tty = open(slave.c_str(), O_RDWR);
            dup2(tty, 0);
            dup2(tty, 1);
            dup2(tty, 2);
            execv(args[0], args.data());
            _exit(255);
        }
        ASSERT_GT(pid, 0);
        // Whatever the test's end, nothing it started outlives it.
        struct Ender {
            pid_t pid;
            int master;
            ~Ender() {
                kill(-pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                close(master);
            }
        } const ender{pid, master};
        // Typed once the terminal's foreground is the command's own group.
        const double start = now();
        for (;;) {
            const pid_t foreground = tcgetpgrp(master);
            if (foreground > 0 && foreground != pid)
                break;
            ASSERT_LT(now() - start, 10) << "the terminal is not given to the command";
            pause_briefly();
        }
        const std::string typed = interrupted ? "\x03" : "hello\n";
        ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
        std::string shown;
        for (char chunk[4096];;) {
            pollfd ready = {master, POLLIN, 0};
            if (poll(&ready, 1, 10000) <= 0)
                break;
            const ssize_t got = read(master, chunk, sizeof chunk);
            if (got <= 0)
                break;
            shown.append(chunk, static_cast<size_t>(got));
        }
        int status = -1;
        ASSERT_TRUE(await_end(pid, 10, &status, nullptr)) << shown;
        if (interrupted) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << describe(status);
            EXPECT_NE(shown.find("memkit: the report is cut short by SIGINT"), std::string::npos)
                << shown;
        } else {
            EXPECT_TRUE(exited(status, 0)) << describe(status) << shown;
            // Echoed as typed, then written by head, where the report may come between.
            const size_t echoed = shown.find("hello\r\n");
            EXPECT_NE(echoed, std::string::npos) << shown;
            EXPECT_NE(shown.find("hello\r\n", echoed + 1), std::string::npos) << shown;
        }
    }
}

// A command stopped, by ^Z where it has the terminal or by SIGTTIN where it
// reads it from the background, stops memkit as a shell's job, the
// terminal back to it; continued, as fg does, memkit gives the terminal to
// the command, which then takes what is typed.
struct Stop {
    const char *name;
    bool background; // memkit started as a job in the background
    std::vector<std::string> command;
    std::string stopping; // typed to stop it, once it has the terminal; none: it stops itself
    std::string then;     // typed once it has the terminal again
    bool interrupted;     // memkit then ends by SIGINT, else with status 0
};

void PrintTo(const Stop &stop, std::ostream *os) {
    *os << stop.name;
}

class Stops : public testing::TestWithParam<Stop> {};

TEST_P(Stops, MemkitAsAShellsJob) {
    const Stop &stop = GetParam();
    adopt_descendants();
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    std::vector<std::string> argv = {memkit, "--"};
    argv.insert(argv.end(), stop.command.begin(), stop.command.end());
    std::vector<char *> args(argv.size() + 1, nullptr);
    for (size_t at = 0; at < argv.size(); at++)
        args[at] = const_cast<char *>(argv[at].c_str());
    int told[2];
    ASSERT_EQ(pipe2(told, O_CLOEXEC), 0);
    // The child leads the terminal's session as a shell does: memkit a job,
    // waited for with WUNTRACED, brought to the foreground once stopped.
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        signal(SIGTTOU, SIG_IGN);
        const int tty = open(slave.c_str(), O_RDWR);
        const pid_t job = fork();
        if (job == 0) {
            setpgid(0, 0);
            signal(SIGTTOU, SIG_DFL);
            dup2(tty, 0);
            dup2(tty, 1);
            dup2(tty, 2);
            execv(args[0], args.data());
            _exit(255);
        }
        setpgid(job, job);
        if (!stop.background)
            tcsetpgrp(tty, job);
        (void)!write(told[1], &job, sizeof job);
        int status = 0;
        while (waitpid(job, &status, WUNTRACED) == job && WIFSTOPPED(status)) {
            (void)!write(told[1], &status, sizeof status);
            tcsetpgrp(tty, job);
            kill(-job, SIGCONT);
        }
        (void)!write(told[1], &status, sizeof status);
        _exit(0);
    }
    close(told[1]);
    const int reader = told[0];
    ASSERT_GT(pid, 0);
    struct Ender {
        pid_t pid;
        int master, told;
        ~Ender() {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            end_descendants();
            close(master);
            close(told);
        }
    } const ender{pid, master, reader};
    // What the session's leader tells, in turn: memkit's id, then each wait status.
    const auto next_told = [&](int *value) {
        pollfd ready = {reader, POLLIN, 0};
        return poll(&ready, 1, 10000) > 0 &&
               read(reader, value, sizeof *value) == static_cast<ssize_t>(sizeof *value);
    };
    pid_t job = -1;
    ASSERT_TRUE(next_told(&job));
    const auto await_command_in_foreground = [&] {
        const double start = now();
        for (;;) {
            const pid_t foreground = tcgetpgrp(master);
            if (foreground > 0 && foreground != job && foreground != pid)
                return true;
            if (now() - start > 10)
                return false;
            pause_briefly();
        }
    };
    if (!stop.stopping.empty()) {
        ASSERT_TRUE(await_command_in_foreground()) << "the terminal is not given to the command";
        ASSERT_EQ(write(master, stop.stopping.data(), stop.stopping.size()),
                  static_cast<ssize_t>(stop.stopping.size()));
    }
    int status = 0;
    ASSERT_TRUE(next_told(&status)) << "memkit did not stop";
    EXPECT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGTSTP) << describe(status);
    ASSERT_TRUE(await_command_in_foreground()) << "the terminal is not given to the command";
    ASSERT_EQ(write(master, stop.then.data(), stop.then.size()),
              static_cast<ssize_t>(stop.then.size()));
    ASSERT_TRUE(next_told(&status)) << "memkit did not end";
    if (stop.interrupted) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << describe(status);
    } else {
        EXPECT_TRUE(exited(status, 0)) << describe(status);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Terminal, Stops,
    testing::Values(Stop{"by_control_z", false, {SHAPE, "wait"}, "\x1a", "\x03", true},
                    Stop{"reading_it_in_the_background",
                         true,
                         {"/usr/bin/head", "-n", "1"},
                         "",
                         "a line\n",
                         false}),
    [](const testing::TestParamInfo<Stop> &info) { return std::string(info.param.name); });

} // namespace
