#include "paired.h"

#include "helpers.h"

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

} // namespace

void read_unbuffered() {
    setvbuf(stdin, nullptr, _IONBF, 0);
}

pid_t fork_paired(const char *program, Paired *pair) {
    // One socket pair each way, so that each side sees the other's end.
    int to_parent[2], to_child[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, to_parent) == -1 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, to_child) == -1) {
        perror(program);
        return -1;
    }
    const pid_t parent = getpid();
    const pid_t son = fork();
    if (son == 0) {
        close(to_parent[0]);
        close(to_child[1]);
        *pair = {to_parent[1], to_child[0]};
        // A parent gone before the signal was asked for would never send it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            pair->to = -1;
        return 0;
    }
    close(to_parent[1]);
    close(to_child[0]);
    *pair = {to_child[1], to_parent[0]};
    if (son == -1)
        perror(program);
    return son;
}

bool pause_as_child(const Paired &pair) {
    if (pair.to == -1)
        return false;
    announce();
    const bool handed = hand_over(pair.to);
    fgetc(stdin);
    return handed && await_other(pair.from);
}

bool pause_as_parent(const Paired &pair) {
    if (!await_other(pair.from))
        return false;
    interlude();
    return hand_over(pair.to);
}

int child_ends(const char *program, bool paused) {
    if (!paused)
        fprintf(stderr, "%s: the parent process has gone\n", program);
    return paused ? 0 : 1;
}

int parent_ends(const char *program, pid_t child, bool paused) {
    // Killed at the last pause, the child may have gone after its token came.
    int status = 0;
    waitpid(child, &status, 0);
    if (paused && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return 0;
    fprintf(stderr, "%s: the child process has gone\n", program);
    return 1;
}

int fork_writing_half(const char *program, char *memory, std::uint64_t bytes, std::uint64_t step) {
    Paired pair{};
    const pid_t son = fork_paired(program, &pair);
    if (son == -1)
        return 1;
    if (son == 0) {
        bool paused = pause_as_child(pair);
        if (paused) {
            touch(memory, bytes / 2, step);
            paused = pause_as_child(pair);
        }
        _exit(child_ends(program, paused));
    }
    const bool both_paused = pause_as_parent(pair) && pause_as_parent(pair);
    return parent_ends(program, son, both_paused);
}
