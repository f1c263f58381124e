// threaded: has threads obtain the memory, so that the arenas the allocator
// gives them can be watched.  Each of the threads obtains its share of the
// blocks and writes them, as dirty does; the probe pauses once, when all of
// them have, while they are all still there.  The main thread obtains
// nothing of its own.
#include "helpers.h"
#include "probe.h"

#include <cstdio>
#include <cstring>
#include <pthread.h>

namespace {

// A bound, so that the threads' stacks stay a few dozen MiB.
constexpr std::uint64_t max_threads = 1024;

// Each thread's stack is small, so that the address space beside the
// blocks is the arenas'.
constexpr size_t stack_bytes = size_t{64} * 1024;

struct Share {
    std::uint64_t bytes;
    std::uint64_t block;
    std::uint64_t missing;
    pthread_barrier_t *obtained; // all threads and the main one meet here twice
};

void *obtain(void *argument) {
    Share *share = static_cast<Share *>(argument);
    share->missing = dirty(share->bytes, share->block);
    // Once at the pause, and again once the main thread has gone on.  Until
    // all have their blocks none ends: it would leave its arena to the next.
    pthread_barrier_wait(share->obtained);
    pthread_barrier_wait(share->obtained);
    return nullptr;
}

} // namespace

int main(int argc, char **argv) {
    std::uint64_t kib = 0;
    std::uint64_t given[2] = {default_block, 1};
    if (!operands(argc, argv, "[block [threads]]", &kib, given, 2, block_max) ||
        !within_memory(argv[0], {in_arenas, kib, given[0], 1, given[1]}))
        return 1;
    const std::uint64_t block = given[0], threads = given[1];
    if (threads > max_threads) {
        fprintf(stderr, "%s: %llu threads are more than %llu\n", argv[0],
                static_cast<unsigned long long>(threads),
                static_cast<unsigned long long>(max_threads));
        return 1;
    }
    const std::uint64_t count = blocks_for(kib * 1024, block);
    // The shares and their threads live outside the heap.
    Share *shares = reinterpret_cast<Share *>(fresh(threads * sizeof(Share)));
    pthread_t *ids = reinterpret_cast<pthread_t *>(fresh(threads * sizeof(pthread_t)));
    pthread_barrier_t obtained;
    pthread_attr_t attributes;
    if (shares == nullptr || ids == nullptr ||
        pthread_barrier_init(&obtained, nullptr, static_cast<unsigned>(threads + 1)) != 0 ||
        pthread_attr_init(&attributes) != 0 ||
        pthread_attr_setstacksize(&attributes, stack_bytes) != 0) {
        fprintf(stderr, "%s: no room for %llu threads\n", argv[0],
                static_cast<unsigned long long>(threads));
        return 1;
    }
    for (std::uint64_t thread = 0; thread < threads; thread++) {
        // The first count % threads take one block more.
        const std::uint64_t blocks = count / threads + (thread < count % threads);
        shares[thread] = {blocks * block, block, 0, &obtained};
        const int error = pthread_create(&ids[thread], &attributes, obtain, &shares[thread]);
        if (error != 0) {
            // Ending the process ends the threads that wait.
            fprintf(stderr, "%s: cannot start thread %llu of %llu: %s\n", argv[0],
                    static_cast<unsigned long long>(thread) + 1,
                    static_cast<unsigned long long>(threads), strerror(error));
            return 1;
        }
    }
    pthread_barrier_wait(&obtained);
    std::uint64_t missing = 0;
    for (std::uint64_t thread = 0; thread < threads; thread++)
        missing += shares[thread].missing;
    tell_missing(argv[0], missing, count);
    interlude();
    pthread_barrier_wait(&obtained);
    for (std::uint64_t thread = 0; thread < threads; thread++)
        pthread_join(ids[thread], nullptr);
    return 0;
}
