#include "signals.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

// Signals that end the report; it ends its probe first.  One that was
// ignored when the report started stays ignored.  SIGQUIT, and those whose
// default is to end a process without a core, but SIGPIPE, which is left
// for standard output; not SIGXFSZ, which memkit ignores so that a write
// past the limit on a file's size fails as any other.
constexpr int ending_signals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGUSR1,
                                  SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF};

// The signal that relays the ending ones, queued with their numbers.
int relaying_signal() {
    return SIGRTMIN;
}

// Pending together, the ending signals would be taken lowest number first,
// whichever came first.  Each is caught as it comes and queued again as a
// real-time signal, with its number: those queue in the order they come.
void relay(int signal) {
    const int error = errno;
    sigval number{};
    number.sival_int = signal;
    // Past the limit on queued signals (ulimit -i) it may not be relayed:
    // rather end by it at once, the probes with us, than pass it over.
    if (sigqueue(getpid(), relaying_signal(), number) != 0) {
        struct sigaction fatal {};
        fatal.sa_handler = SIG_DFL;
        sigaction(signal, &fatal, nullptr);
        raise(signal);
    }
    errno = error;
}

} // namespace

// So that they end the report only where it waits, and never between a
// start and its record: the ending signals are relayed as they come to a
// signal that stays blocked, read through the descriptor.
int watch_signals(sigset_t *original) {
    sigset_t relayed;
    sigemptyset(&relayed);
    sigaddset(&relayed, relaying_signal());
    sigprocmask(SIG_BLOCK, &relayed, original);
    const int signals = signalfd(-1, &relayed, SFD_CLOEXEC | SFD_NONBLOCK);
    // Unseen, they would be lost: rather let them end us, and the probe with us.
    if (signals < 0) {
        sigprocmask(SIG_SETMASK, original, nullptr);
        return signals;
    }
    struct sigaction caught {};
    caught.sa_handler = relay;
    // Restarted, so that a call interrupted by a relay goes on as before.
    caught.sa_flags = SA_RESTART;
    sigemptyset(&caught.sa_mask);
    for (const int signal : ending_signals)
        sigaddset(&caught.sa_mask, signal);
    for (const int signal : ending_signals) {
        struct sigaction inherited {};
        sigaction(signal, nullptr, &inherited);
        if (inherited.sa_handler != SIG_IGN)
            sigaction(signal, &caught, nullptr);
    }
    return signals;
}

void stop_watching(int signals, const sigset_t *original) {
    sigset_t ending;
    sigemptyset(&ending);
    for (const int signal : ending_signals)
        sigaddset(&ending, signal);
    sigprocmask(SIG_BLOCK, &ending, nullptr);
    const int taken = taken_signal(signals);
    if (taken != 0)
        end_by(taken);
    struct sigaction fatal {};
    fatal.sa_handler = SIG_DFL;
    sigemptyset(&fatal.sa_mask);
    for (const int signal : ending_signals) {
        struct sigaction now {};
        sigaction(signal, nullptr, &now);
        if (now.sa_handler == relay)
            sigaction(signal, &fatal, nullptr);
    }
    sigprocmask(SIG_SETMASK, original, nullptr);
}

int taken_signal(int signals) {
    signalfd_siginfo info{};
    if (signals < 0 || read(signals, &info, sizeof info) != sizeof info)
        return 0;
    // Only our own relay carries a number to trust.  SIGRTMIN from anyone
    // else, by kill or sigqueue, is taken as itself, which ends a process.
    const bool relayed =
        info.ssi_code == SI_QUEUE && info.ssi_pid == static_cast<std::uint32_t>(getpid());
    const bool ending = std::find(std::begin(ending_signals), std::end(ending_signals),
                                  info.ssi_int) != std::end(ending_signals);
    return relayed && ending ? info.ssi_int : relaying_signal();
}

SignalName signal_name(int signal) {
    SignalName name{};
    const char *abbreviation = sigabbrev_np(signal);
    if (abbreviation != nullptr)
        snprintf(name.text, sizeof name.text, "SIG%s", abbreviation);
    else if (signal == SIGRTMIN)
        snprintf(name.text, sizeof name.text, "SIGRTMIN");
    else if (signal > SIGRTMIN && signal <= SIGRTMAX)
        snprintf(name.text, sizeof name.text, "SIGRTMIN+%d", signal - SIGRTMIN);
    else
        snprintf(name.text, sizeof name.text, "signal %d", signal);
    return name;
}

[[noreturn]] void end_by(int signal) {
    struct sigaction fatal {};
    fatal.sa_handler = SIG_DFL;
    sigemptyset(&fatal.sa_mask);
    sigaction(signal, &fatal, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    kill(getpid(), signal);
    // Only the first process of a PID namespace survives its own signal.
    _exit(128 + signal);
}
