#include "paused.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

std::string probe_path(const std::string &name) {
    return std::string(PROBES) + "/" + name;
}

std::vector<std::string> probe_names() {
    std::vector<std::string> names;
    const std::string list = PROBE_NAMES;
    for (size_t at = 0, end = 0; at < list.size(); at = end + 1) {
        // The last name has no space after it, so find gives npos and min cuts that to the size:
        // "null clean" gives 0 to 4, then 5 to 10, and at 11 the loop ends.
        end = std::min(list.find(' ', at), list.size());
        names.push_back(list.substr(at, end - at));
    }
    return names;
}

void link_probes(const std::string &folder, const std::string &except) {
    for (const std::string &name : probe_names())
        if (name != except)
            link_to(probe_path(name), std::string(folder).append("/").append(name));
}

std::string banner(pid_t pid) {
    const std::string id = std::to_string(pid);
    return "pid " + id + "\n------------------------------------------\ngo check /proc/" + id +
           "/smaps; I'll wait...\npress <Enter> when you're done\n";
}

// The text may be longer than want, as each read takes up to 4096 bytes. Polling 50 ms at a time
// keeps a silent writer from holding the loop much past limit.
std::string read_some(int fd, size_t want, double limit) {
    std::string text;
    const double start = now();
    while (text.size() < want && now() - start < limit) {
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, 50) <= 0)
            continue;
        char chunk[4096];
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0)
            break;
        text.append(chunk, static_cast<size_t>(got));
    }
    return text;
}

Paused pause_at_banner(const std::vector<std::string> &argv, Inherit inherit) {
    int in[2], out[2];
    Paused paused;
    if (pipe2(in, O_CLOEXEC) == -1 || pipe2(out, O_CLOEXEC) == -1)
        return paused;
    inherit.input = in[0];
    paused.pid = spawn(argv, inherit, out[1], 2);
    // The child has its own copies by now. While ours of out[1] stayed open, reading the output
    // would never come to its end.
    close(in[0]);
    close(out[1]);
    paused.input = in[1];
    paused.output = out[0];
    return paused;
}

int resume(const Paused &paused) {
    go_on(paused);
    return let_go(paused);
}

int let_go(const Paused &paused) {
    close(paused.input);
    close(paused.output);
    int status = -1;
    EXPECT_TRUE(await_end(paused.pid, 5, &status, nullptr));
    return status;
}

pid_t next_pause(const Paused &paused, double limit) {
    // Byte by byte: what follows may be another process's banner.
    std::string text;
    const double start = now();
    // A banner has four lines, so the fourth line end completes it.
    while (std::count(text.begin(), text.end(), '\n') < 4 && now() - start < limit) {
        pollfd ready = {paused.output, POLLIN, 0};
        char byte = 0;
        if (poll(&ready, 1, 50) <= 0)
            continue;
        if (read(paused.output, &byte, 1) != 1)
            break;
        text += byte;
    }
    const pid_t pid = pid_in(text);
    // Silence is no failure, only -1; a partial or altered banner fails the test as well.
    EXPECT_EQ(text, pid == -1 && text.empty() ? "" : banner(pid));
    return text == banner(pid) ? pid : -1;
}

void go_on(const Paused &paused) {
    EXPECT_EQ(write(paused.input, "\n", 1), 1);
}

void link_to(const std::string &target, const std::string &link) {
    EXPECT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
}

void most_at_once(const CountingProbes &counting, const std::vector<std::string> &argv,
                  long *most) {
    unlink(counting.log.c_str());
    const Outcome outcome = run(argv);
    EXPECT_TRUE(exited(outcome.status, 0)) << describe(outcome.status) << outcome.err;
    const std::vector<long> counts = numbers_in(slurp(counting.log));
    // ASSERT_EQ returns from the function, which is why it is void and gives its result through
    // most; it also keeps max_element from an empty list.
    ASSERT_EQ(counts.size(), 10U) << slurp(counting.log);
    *most = *std::max_element(counts.begin(), counts.end());
}
