// A parent and the child of its fork that pause together, each with its own
// banner and its own character of input.
#ifndef KIT_PAIRED_H
#define KIT_PAIRED_H

#include <cstdint>
#include <sys/types.h>

// The ends by which each side tells the other that it has paused.
struct Paired {
    int to;
    int from;
};

// Two processes read the one input, so each must take its own character
// only: standard input is to be unbuffered from the first pause on.
void read_unbuffered();

// fork(), after which the child never outlives the parent, even one that is
// killed.  In each process, *pair holds its ends; -1, after perror, when the
// sockets or the fork cannot be had.
pid_t fork_paired(const char *program, Paired *pair);

// A pause of both: the child's banner first, so that the two never mix, and
// neither goes on before both have read their character.  False once the
// other process has gone.
bool pause_as_child(const Paired &pair);
bool pause_as_parent(const Paired &pair);

// The child's status, 0 when all went well, and the parent's, after waiting
// for the child, each having said on standard error that the other has gone
// where it has.
int child_ends(const char *program, bool paused);
int parent_ends(const char *program, pid_t child, bool paused);

// Forks a child that pauses with its parent, writes the first half of
// memory, a byte every step, and pauses with it again: the parent's status
// for its main() to return.
int fork_writing_half(const char *program, char *memory, std::uint64_t bytes, std::uint64_t step);

#endif
