#include "platform/interrupts.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include "platform/terminal_guard.h"

namespace {

// Read by the signal handler: only plain values and a path set beforehand.
volatile sig_atomic_t inPlaceFd = -1;
volatile sig_atomic_t tempFolder = -1;
const char* volatile tempName = nullptr;
volatile sig_atomic_t terminalFd = -1;
termios terminalMode;

// Every signal whose default action ends the process (SIGPIPE and SIGXFSZ
// are ignored instead: they make a write fail). SIGKILL cannot be caught:
// the result is an unnamed file until it is complete.
const int kSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                        SIGPROF, SIGXCPU, SIGIO,   SIGSYS,    SIGTRAP, SIGABRT, SIGBUS,  SIGFPE,
                        SIGILL,  SIGSEGV, SIGSTKFLT, SIGPWR};

void onInterrupt(int signal) {
    cleanUpForInterrupt();
    // End as the signal would have ended us: delivered again, now with its
    // default action, as soon as this handler returns.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    raise(signal);
}

sigset_t interruptSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    return set;
}

}  // namespace

// Only calls that are safe in a signal handler.
void cleanUpForInterrupt() {
    if (tempName) unlinkat(tempFolder >= 0 ? tempFolder : AT_FDCWD, tempName, 0);
    if (inPlaceFd >= 0 && ftruncate(inPlaceFd, 0) != 0) {
        // Nothing more can be done on the way out.
    }
    if (terminalFd >= 0) tcsetattr(terminalFd, TCSANOW, &terminalMode);
}

void handleInterrupts() {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    action.sa_mask = interruptSet();
    for (int s : kSignals) {
        struct sigaction previous {};
        // A signal ignored by whoever started us (nohup) stays ignored, and
        // one that already has a handler (a sanitizer's) keeps it.
        if (sigaction(s, nullptr, &previous) != 0 || (previous.sa_flags & SA_SIGINFO) != 0 ||
            previous.sa_handler != SIG_DFL)
            continue;
        sigaction(s, &action, nullptr);
    }
}

void guardTemporaryFile(std::intptr_t folder, const char* name) {
    tempFolder = static_cast<sig_atomic_t>(folder);
    tempName = name;
}

void guardInPlace(std::intptr_t handle) { inPlaceFd = static_cast<sig_atomic_t>(handle); }

void releaseOutputFileGuard() {
    tempName = nullptr;
    tempFolder = -1;
    inPlaceFd = -1;
}

void guardTerminal(int fd, const termios& saved) {
    terminalMode = saved;
    terminalFd = fd;
}

void releaseTerminalGuard() { terminalFd = -1; }

// Holds nest: the outermost one blocks and unblocks, for its own thread.
thread_local int heldDepth = 0;

InterruptsHeld::InterruptsHeld() {
    if (heldDepth++ > 0) return;
    const sigset_t set = interruptSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

InterruptsHeld::~InterruptsHeld() {
    if (--heldDepth > 0) return;
    const sigset_t set = interruptSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}
