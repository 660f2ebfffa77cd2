#include "platform/interrupts.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

#include "platform/terminal_guard.h"

namespace {

// Read by the signal handler: only plain values, lock-free flags and paths
// set beforehand. One guard a result file being written.
struct Guard {
    std::atomic<bool> used{false};
    volatile sig_atomic_t inPlaceFd = -1;
    volatile sig_atomic_t tempFolder = -1;
    const char* volatile tempName = nullptr;
};
constexpr int kGuards = 64;
Guard guards[kGuards];

int claimGuard() {
    for (int i = 0; i < kGuards; ++i) {
        bool expected = false;
        if (guards[i].used.compare_exchange_strong(expected, true)) return i;
    }
    return -1;
}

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
    for (Guard& g : guards) {
        if (!g.used.load()) continue;
        if (g.tempName) unlinkat(g.tempFolder >= 0 ? g.tempFolder : AT_FDCWD, g.tempName, 0);
        if (g.inPlaceFd >= 0 && ftruncate(g.inPlaceFd, 0) != 0) {
            // Nothing more can be done on the way out.
        }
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

int guardTemporaryFile(std::intptr_t folder, const char* name) {
    const int i = claimGuard();
    if (i < 0) return i;
    guards[i].tempFolder = static_cast<sig_atomic_t>(folder);
    guards[i].tempName = name;
    return i;
}

int guardInPlace(std::intptr_t handle) {
    const int i = claimGuard();
    if (i >= 0) guards[i].inPlaceFd = static_cast<sig_atomic_t>(handle);
    return i;
}

void releaseOutputFileGuard(int guard) {
    if (guard < 0 || guard >= kGuards) return;
    guards[guard].tempName = nullptr;
    guards[guard].tempFolder = -1;
    guards[guard].inPlaceFd = -1;
    guards[guard].used.store(false);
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
