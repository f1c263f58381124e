// stacked: grows its stack in steps, so that the stack's mapping can be
// watched as it grows and as it stays.  It pauses four times: once the main
// thread's stack has grown by half of the size, one page at a time with
// alloca, each page written as it comes; once it has grown by all of it;
// once those calls have returned; and while a thread, started with a stack
// of the size, has grown its own by half of it.
#include "helpers.h"
#include "probe.h"

#include <alloca.h>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// What the frames below the grown stack take: the pause's own calls.
constexpr std::uint64_t frames_bytes = std::uint64_t{64} * 1024;

// The stack grows by bytes of alloca, written one byte per page from its top
// down, in the frame that called alloca, where no call's frame lies below:
// each write is a fault just below the stack, which the kernel grows by that
// page.  The pages stay in use until the caller returns.
#define GROW(bytes, page)                                                                          \
    do {                                                                                           \
        volatile char *block = static_cast<char *>(alloca(bytes));                                 \
        for (std::uint64_t at = (bytes); at >= (page); at -= (page))                               \
            block[at - (page)] = 1;                                                                \
    } while (false)

// alloca is the point here: memory taken from the stack itself.
void grow_and_pause(std::uint64_t half, std::uint64_t rest, std::uint64_t page) {
    // cppcheck-suppress allocaCalled
    GROW(half, page);
    interlude();
    // cppcheck-suppress allocaCalled
    GROW(rest, page);
    interlude();
}

struct Thread {
    std::uint64_t bytes;
    std::uint64_t page;
    pthread_barrier_t *grown; // the thread and the main one meet here twice
};

// Grows the thread's stack, then holds it while the main thread pauses:
// only the main thread pauses, where memkit sees it wait for its input.
void *grow_and_wait(void *argument) {
    const Thread *thread = static_cast<const Thread *>(argument);
    // cppcheck-suppress allocaCalled
    GROW(thread->bytes, thread->page);
    pthread_barrier_wait(thread->grown);
    pthread_barrier_wait(thread->grown);
    return nullptr;
}

#undef GROW

// The main thread's stack may grow only to its soft limit: a fault past it
// is SIGSEGV.  Nor below the guard gap above the mappings under it, which
// the kernel placed at exec as far down as the soft limit said then, 128 MiB
// at least.  The soft limit is raised to what the stack will hold, within
// the hard limit that within_memory has checked; where the gap is too small,
// the probe runs itself again under the raised limit (execv), with a MiB to
// spare, so that it never needs to once more.  False, after a message, where
// neither helps.
bool room_to_grow(char **argv, std::uint64_t bytes) {
    constexpr std::uint64_t spare = std::uint64_t{1} << 20;
    rlimit limit{};
    const std::uint64_t wanted = stack_kib() * 1024 + bytes + frames_bytes;
    const bool raised = getrlimit(RLIMIT_STACK, &limit) == 0 &&
                        (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted);
    const auto at_most = [&](std::uint64_t bytes_wanted) {
        return limit.rlim_max == RLIM_INFINITY || limit.rlim_max > bytes_wanted ? bytes_wanted
                                                                                : limit.rlim_max;
    };
    if (stack_gap_kib() * 1024 < bytes + frames_bytes) {
        limit.rlim_cur = at_most(wanted + spare);
        if (!raised && setrlimit(RLIMIT_STACK, &limit) == 0)
            execv("/proc/self/exe", argv);
        fprintf(stderr, "%s: %llu KiB is more than the room below its stack, %llu KiB\n", argv[0],
                static_cast<unsigned long long>(bytes / 1024),
                static_cast<unsigned long long>(stack_gap_kib()));
        return false;
    }
    if (raised)
        return true;
    limit.rlim_cur = at_most(wanted);
    if (setrlimit(RLIMIT_STACK, &limit) == 0)
        return true;
    fprintf(stderr, "%s: cannot raise the stack's limit (ulimit -s)\n", argv[0]);
    return false;
}

} // namespace

int main(int argc, char **argv) {
    std::uint64_t kib = 0;
    if (!operands(argc, argv, "", &kib, nullptr, 0, 0) || !within_memory(argv[0], {on_stacks, kib}))
        return 1;
    const std::uint64_t bytes = kib * 1024;
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    // Whole pages, so that each alloca starts where the last one ended.
    const std::uint64_t half = bytes / 2 / page * page;
    if (!room_to_grow(argv, bytes))
        return 1;
    grow_and_pause(half, bytes / page * page - half, page);
    interlude();
    pthread_barrier_t grown;
    pthread_attr_t attributes;
    Thread thread = {half, page, &grown};
    pthread_t id{};
    int error = pthread_barrier_init(&grown, nullptr, 2);
    if (error == 0)
        error = pthread_attr_init(&attributes);
    if (error == 0)
        error = pthread_attr_setstacksize(&attributes, bytes + frames_bytes);
    if (error == 0)
        error = pthread_create(&id, &attributes, grow_and_wait, &thread);
    if (error != 0) {
        fprintf(stderr, "%s: cannot start a thread with a stack of %llu KiB: %s\n", argv[0],
                static_cast<unsigned long long>(kib), strerror(error));
        return 1;
    }
    pthread_barrier_wait(&grown);
    interlude();
    pthread_barrier_wait(&grown);
    pthread_join(id, nullptr);
    return 0;
}
