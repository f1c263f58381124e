// The runner's keeper: its start, and what the runner tells it.  Its watch,
// from its first wait to its end, is in watch.cpp.
#include "keeper.h"

#include "watch.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/rseq.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

namespace {

// Room enough for the keeper's few calls; pages it never touches cost nothing.
constexpr size_t keeper_stack_size = size_t{64} * 1024;
// Its name: not "runbound", for those that kill by name.
constexpr const char keeper_name[] = "rb-keeper";

// What the keeper is handed at its start, on its own stack.
struct Keeping {
    Watch watch;
    char *arguments = nullptr; // the runner's argv, the keeper's copy of it
    size_t arguments_size = 0;
};

Span program_span();
[[noreturn]] int keep(void *keeping);
void close_all_but(int *kept, size_t count);
void name_keeper(char *arguments, size_t size);
bool can_stand_alone();

} // namespace

// A stopped process takes no signal but SIGKILL and SIGCONT, and a SIGCONT
// continues it whatever its mask; but any stop discards a SIGCONT that is
// pending, so one sent once, or by a timer that a discarded signal never
// re-arms, can be lost to a stop timed just after it.  The keeper sends
// them again and again from the deadline on, and from the moment the
// runner says it ends until it has ended, out of the reach of the runner's
// stops: a group of its own, every signal blocked.  Made by clone() with no
// exit signal, it is a child that waitpid() without __WALL never sees, so
// kill_son's wait still means the command, and it stays one even where
// orphans come back to the runner (a PID namespace's first process, a
// subreaper).  The runner moves it out of the group itself, before it arms
// the deadline, and continues it, should a stop of the group have reached
// it first: the keeper need not have run at all, nor the runner wait for
// it, which under load takes its turn long after.  (A stop of the group
// between clone() and setpgid() that holds both, and a runner killed before
// it is continued, leave a stopped keeper; the kernel continues it once its
// group is orphaned.)  It closes what it inherited of the caller's, names
// itself so that no one who kills runbound by name kills it, and lets go
// of all the address space it shares with the runner but the program and
// its own stack: what it keeps needs one set of page tables, and the pages
// the runner writes from then on are the runner's alone, not copies.
const char *start_keeper(int argc, char **argv, Keeper *keeper) {
    // A socket, not a pipe: a word to a keeper that is gone, killed from
    // outside, fails by EPIPE alone, with no SIGPIPE to end the runner.  Its
    // words come one to a read.
    int words[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, words) == -1)
        return "socketpair";
    Keeping keeping;
    Watch &watch = keeping.watch;
    watch.runner = getpid();
    watch.runner_fd = pidfd_open(watch.runner, 0);
    if (watch.runner_fd == -1)
        return "pidfd_open";
    watch.words_fd = words[0];
    // The kernel lays the arguments out one after the other.
    keeping.arguments = argv[0];
    keeping.arguments_size =
        static_cast<size_t>(argv[argc - 1] + strlen(argv[argc - 1]) + 1 - argv[0]);
    // A stack of its own, a guard page below it and what it is handed on
    // top: the runner's own may be too small to spare it room.  Asked for
    // just past the program, so that all the keeper keeps of the address
    // space is one span of it, with one set of page tables.
    watch.program = program_span();
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t size = keeper_stack_size + page;
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK;
    // An address asked for, not an object's.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    void *const past_program = reinterpret_cast<void *>(watch.program.end);
    // An anonymous mapping takes -1 for its descriptor, as mmap(2) asks.
    // cppcheck-suppress invalidFunctionArg
    void *mapping = mmap(past_program, size, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (mapping == MAP_FAILED)
        return "mmap";
    char *const base = static_cast<char *>(mapping);
    (void)mprotect(base, page, PROT_NONE);
    watch.stack = {reinterpret_cast<uintptr_t>(base), reinterpret_cast<uintptr_t>(base) + size};
    char *const top = base + size - (sizeof keeping + 15) / 16 * 16;
    memcpy(top, &keeping, sizeof keeping);
    const pid_t pid = clone(keep, top, 0, top);
    const int saved_errno = errno;
    if (pid != -1) {
        (void)setpgid(pid, pid);
        (void)kill(pid, SIGCONT);
    }
    // The keeper has a copy of its own.
    (void)munmap(mapping, size);
    (void)close(watch.runner_fd);
    (void)close(words[0]);
    errno = saved_errno;
    if (pid == -1)
        return "clone";
    keeper->pid = pid;
    keeper->words_fd = words[1];
    return nullptr;
}

// The deadline, in a word on the pipe; none for a limit of 0.
void tell_deadline(const Keeper &keeper, const timespec &at) {
    if (keeper.pid == -1)
        return;
    Word word;
    word.at = at;
    [[maybe_unused]] const ssize_t said = send(keeper.words_fd, &word, sizeof word, MSG_NOSIGNAL);
}

// Tells the keeper that the runner ends on its own, and that the group is
// to be left alone; none for a limit of 0.
void release_keeper(const Keeper &keeper) {
    if (keeper.pid == -1)
        return;
    const int saved_errno = errno;
    Word word;
    word.kind = Word::leave;
    [[maybe_unused]] const ssize_t said = send(keeper.words_fd, &word, sizeof word, MSG_NOSIGNAL);
    errno = saved_errno;
}

namespace {

// The program's own mappings, from its first loaded segment to the end of
// its last: the first object dl_iterate_phdr() visits.
Span program_span() {
    Span span;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *span_) {
            auto *program = static_cast<Span *>(span_);
            const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
            program->start = UINTPTR_MAX;
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; i++) {
                const ElfW(Phdr) &segment = info->dlpi_phdr[i];
                if (segment.p_type != PT_LOAD)
                    continue;
                const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
                const uintptr_t end = start + segment.p_memsz;
                program->start = std::min(program->start, start / page * page);
                program->end = std::max(program->end, (end + page - 1) / page * page);
            }
            return 1;
        },
        &span);
    return span;
}

int keep(void *keeping_) {
    const Keeping keeping = *static_cast<const Keeping *>(keeping_);
    Watch watch = keeping.watch;
    // Every signal, by the system call: sigprocmask() leaves out the two the
    // C library keeps for its threads, and either would end the keeper.
    sigset_t all;
    memset(&all, 0xff, sizeof all);
    (void)syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, nullptr, _NSIG / 8);
    // Where the runner has put it already.  A group of its own, not a
    // session, which would be a scheduler autogroup of its own.
    (void)setpgid(0, 0);
    int kept[] = {watch.runner_fd, watch.words_fd};
    close_all_but(kept, sizeof kept / sizeof kept[0]);
    name_keeper(keeping.arguments, keeping.arguments_size);
    (void)fcntl(watch.words_fd, F_SETFL, O_NONBLOCK);
    watch.stand_alone = watch_stands_alone && can_stand_alone();
    watch_runner(watch);
}

// Every descriptor but those kept, the standard three among them.
void close_all_but(int *kept, size_t count) {
    std::sort(kept, kept + count);
    unsigned from = 0;
    for (size_t i = 0; i < count; i++) {
        const auto fd = static_cast<unsigned>(kept[i]);
        if (fd > from)
            (void)close_range(from, fd - 1, 0);
        from = fd + 1;
    }
    (void)close_range(from, ~0U, 0);
}

// A name of its own, in ps and to pgrep, pkill, killall and pidof, which go
// by the process's name or its first argument: its copy of the runner's
// arguments gives way to it, where it keeps them.
void name_keeper(char *arguments, size_t size) {
    (void)prctl(PR_SET_NAME, keeper_name);
    memset(arguments, 0, size);
    memcpy(arguments, keeper_name, std::min(size - 1, sizeof keeper_name - 1));
}

// Whether the kernel itself will use none of the pages the watch unmaps.
// It writes the CPU's number into the thread's rseq area, which the C
// library keeps among its own pages, at the thread's return from a system
// call or interrupt: the area must be unregistered first, with the address,
// length and signature it was registered with.  The C library gives the
// first two by symbols of its loader's, looked up here so as not to need
// the loader as a library of the program's.  And the shadow stack of
// Intel's CET, where it is on, is a mapping of its own that every call and
// return checks.
bool can_stand_alone() {
#if defined(__x86_64__)
    constexpr int arch_shstk_status = 0x5005; // Linux 6.6
    unsigned long shadow_stack = 0;
    if (syscall(SYS_arch_prctl, arch_shstk_status, &shadow_stack) == 0 && (shadow_stack & 1) != 0)
        return false;
#endif
    constexpr unsigned rseq_least_size = 32;
    const auto *offset = static_cast<const ptrdiff_t *>(dlsym(RTLD_DEFAULT, "__rseq_offset"));
    const auto *size = static_cast<const unsigned *>(dlsym(RTLD_DEFAULT, "__rseq_size"));
    if (offset != nullptr && size != nullptr && *size != 0) {
        char *const area = static_cast<char *>(__builtin_thread_pointer()) + *offset;
        (void)syscall(SYS_rseq, area, std::max(*size, rseq_least_size), RSEQ_FLAG_UNREGISTER,
                      RSEQ_SIG);
    }
    // One of the keeper's own can be registered only if none is left.
    alignas(32) char probe[rseq_least_size] = {};
    if (syscall(SYS_rseq, probe, rseq_least_size, 0, RSEQ_SIG) == -1)
        return errno == ENOSYS;
    (void)syscall(SYS_rseq, probe, rseq_least_size, RSEQ_FLAG_UNREGISTER, RSEQ_SIG);
    return true;
}

} // namespace
