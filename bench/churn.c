/* A workload for memkit to sample: blocks of random sizes up to 1 MiB
 * obtained, written page by page and freed, a working set of some 256 MiB
 * kept, for ROUNDS rounds (default 200000).  Large blocks are mappings of
 * their own, so it maps and unmaps as it goes, as the walk of its map by
 * smaps holds it up. */
#include <stdlib.h>
#include <string.h>

enum { slots = 512, most = 1 << 20 };

int main(int argc, char **argv) {
    static char *held[slots];
    const long rounds = argc > 1 ? strtol(argv[1], NULL, 10) : 200000;
    unsigned long state = 1;
    for (long round = 0; round < rounds; round++) {
        state = state * 6364136223846793005UL + 1442695040888963407UL;
        const size_t slot = (size_t)(state >> 33) % slots;
        const size_t size = (size_t)(state >> 13) % most + 1;
        free(held[slot]);
        held[slot] = malloc(size);
        if (held[slot] == NULL)
            return 1;
        for (size_t at = 0; at < size; at += 4096)
            held[slot][at] = (char)round;
    }
    return 0;
}
