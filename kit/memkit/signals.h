// The signals that end the report: taken where it waits, in the order they
// came, and at its end by their default.
#ifndef MEMKIT_SIGNALS_H
#define MEMKIT_SIGNALS_H

#include <csignal>

// Catches the ending signals that are not ignored and returns the
// descriptor they arrive through, in the order they came, or -1 with them
// left as they were; original gets the mask as it was, for the probes.
int watch_signals(sigset_t *original);
// The ending signal that came first of those not yet taken; 0 if none.
int taken_signal(int signals);
// "SIGTERM", "SIGRTMIN+2": the signal's name as kill -l gives it.
struct SignalName {
    char text[24];
};
SignalName signal_name(int signal);
// Ends memkit by the signal, as its default would.
[[noreturn]] void end_by(int signal);
// Once all is written: a signal that came ends memkit by it, and any that
// comes from now on ends it by its default, the mask as it was before.
void stop_watching(int signals, const sigset_t *original);

#endif
