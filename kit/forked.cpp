// forked: writes memory, splits, and lets the child write part of it, so
// that copy-on-write can be watched from both sides.  It pauses three times:
// the parent alone once the memory is written, then the child and the parent
// together right after the split, and again once the child has written one
// byte every step bytes of the first half.  At a pause of both, each prints
// its banner, the child first, and each waits for a character of its own.
// Should the other process be gone at a pause, it says so and ends with 1.
#include "helpers.h"
#include "probe.h"

#include <csignal>
#include <cstdio>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Both false once the other process has gone.  The two talk over a socket
// pair: a write to a pipe with no reader would end the writer by SIGPIPE.
bool hand_over(int to) {
    const char token = 0;
    return send(to, &token, 1, MSG_NOSIGNAL) == 1;
}

bool await_other(int from) {
    char token = 0;
    return recv(from, &token, 1, 0) == 1;
}

// A pause of both: the child's banner first, so that the two never mix, and
// neither goes on before both have read their character, so that neither
// takes the other's.
bool pause_as_child(int to, int from) {
    announce();
    const bool handed = hand_over(to);
    fgetc(stdin);
    return handed && await_other(from);
}

bool pause_as_parent(int to, int from) {
    if (!await_other(from))
        return false;
    interlude();
    return hand_over(to);
}

// The child never outlives the parent, even one that is killed.
int child(const char *program, pid_t parent, char *memory, std::uint64_t bytes, std::uint64_t step,
          int to, int from) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    bool paused = getppid() == parent && pause_as_child(to, from);
    if (paused) {
        touch(memory, bytes / 2, step);
        paused = pause_as_child(to, from);
    }
    if (!paused)
        fprintf(stderr, "%s: the parent process has gone\n", program);
    return paused ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    char *memory = nullptr;
    std::uint64_t bytes = 0, step = 0;
    if (!fresh_memory(argc, argv, with_copies, &memory, &bytes, &step))
        return 1;
    touch(memory, bytes, 1);
    // Two processes read the one input: each must take its own character only.
    setvbuf(stdin, nullptr, _IONBF, 0);
    interlude();

    // One socket pair each way, so that each side sees the other's end.
    int to_parent[2], to_child[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, to_parent) == -1 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, to_child) == -1) {
        perror(argv[0]);
        return 1;
    }
    const pid_t parent = getpid();
    const pid_t son = fork();
    if (son == 0) {
        close(to_parent[0]);
        close(to_child[1]);
        _exit(child(argv[0], parent, memory, bytes, step, to_parent[1], to_child[0]));
    }
    close(to_parent[1]);
    close(to_child[0]);
    if (son == -1) {
        perror(argv[0]);
        return 1;
    }
    const bool both_paused =
        pause_as_parent(to_child[1], to_parent[0]) && pause_as_parent(to_child[1], to_parent[0]);
    // Killed at the last pause, the child may have gone after its token came.
    int status = 0;
    waitpid(son, &status, 0);
    if (both_paused && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return 0;
    fprintf(stderr, "%s: the child process has gone\n", argv[0]);
    return 1;
}
