// forked: writes memory, splits, and lets the child write part of it, so
// that copy-on-write can be watched from both sides.  It pauses five times:
// the parent before the split, the parent and then the child right after it,
// the child once it has written one byte every step bytes of the first half,
// and the parent after that.  Each waits while the other pauses.
#include "helpers.h"
#include "probe.h"

#include <csignal>
#include <cstdio>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Blocks until the other process hands over; false once it has gone.
bool await_turn(int from) {
    char token = 0;
    return read(from, &token, 1) == 1;
}

void hand_over(int to) {
    const char token = 0;
    write(to, &token, 1);
}

// The child never outlives the parent, even one that is killed.
int child(pid_t parent, char *memory, std::uint64_t bytes, std::uint64_t step, int from, int to) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent || !await_turn(from))
        return 1;
    interlude();
    touch(memory, bytes / 2, step);
    interlude();
    hand_over(to);
    // The child's copies must stay while the parent pauses.
    await_turn(from);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::uint64_t kib = 0;
    std::uint64_t step = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    if (!operands(argc, argv, "[step]", &kib, &step, 1, block_max))
        return 1;
    std::uint64_t bytes = kib * 1024;
    char *memory = bytes == 0 ? nullptr : fresh(bytes);
    if (memory == nullptr && bytes != 0) {
        fprintf(stderr, "%s: 1 of 1 blocks could not be obtained\n", argv[0]);
        bytes = 0;
    }
    touch(memory, bytes, 1);
    interlude();

    int to_child[2], to_parent[2];
    if (pipe(to_child) == -1 || pipe(to_parent) == -1) {
        perror(argv[0]);
        return 1;
    }
    const pid_t parent = getpid();
    const pid_t son = fork();
    if (son == 0) {
        close(to_child[1]);
        close(to_parent[0]);
        _exit(child(parent, memory, bytes, step, to_child[0], to_parent[1]));
    }
    close(to_child[0]);
    close(to_parent[1]);
    if (son == -1) {
        perror(argv[0]);
        return 1;
    }
    interlude();
    hand_over(to_child[1]);
    const bool child_paused = await_turn(to_parent[0]);
    if (child_paused)
        interlude();
    close(to_child[1]);
    int status = 0;
    waitpid(son, &status, 0);
    return child_paused && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
