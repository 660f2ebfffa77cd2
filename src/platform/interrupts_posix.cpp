#include "platform/interrupts.h"

#include <fcntl.h>
#include <cerrno>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

#include "platform/terminal_guard.h"

namespace {

// The lock over the guards in force: taken by a thread only with the
// signals blocked in it, so that a handler never waits for its own thread;
// a handler on another thread waits its turn.
std::atomic_flag listLock = ATOMIC_FLAG_INIT;

void takeList() {
    while (listLock.test_and_set(std::memory_order_acquire)) sched_yield();
}
void giveList() { listLock.clear(std::memory_order_release); }

std::atomic<InterruptEnding> ending{InterruptEnding::AtOnce};
std::atomic<int> received{0};
// A pipe the handler writes a byte into: what a waiting thread polls.
int wakePipe[2] = {-1, -1};

volatile sig_atomic_t terminalFd = -1;
termios terminalMode;

// Every signal whose default action ends the process (SIGPIPE and SIGXFSZ
// are ignored instead: they make a write fail). SIGKILL cannot be caught:
// the result is an unnamed file until it is complete.
const int kSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                        SIGPROF, SIGXCPU, SIGIO,   SIGSYS,    SIGTRAP, SIGABRT, SIGBUS,  SIGFPE,
                        SIGILL,  SIGSEGV, SIGSTKFLT, SIGPWR};

sigset_t interruptSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    return set;
}

// Only calls that are safe in a signal handler; the list is held.
void cleanUpHeld() {
    for (InterruptGuard* g = guardsInForce(); g; g = g->next) {
        if (g->name) unlinkat(g->folder >= 0 ? static_cast<int>(g->folder) : AT_FDCWD, g->name, 0);
        if (g->inPlace >= 0 && ftruncate(static_cast<int>(g->inPlace), 0) != 0) {
            // Nothing more can be done on the way out.
        }
    }
    if (terminalFd >= 0) tcsetattr(terminalFd, TCSANOW, &terminalMode);
}

// Cleans up and ends the process by `signal`. The list stays taken: no
// other thread makes, names or guards a file after the clean-up.
[[noreturn]] void endBy(int signal) {
    takeList();
    cleanUpHeld();
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    // A signal whose default action does not end the process after all.
    _exit(128 + signal);
}

void onInterrupt(int signal) {
    int none = 0;
    if (ending.load() == InterruptEnding::AfterSummary && received.compare_exchange_strong(none, signal)) {
        if (wakePipe[1] >= 0) {
            const char byte = 1;
            const int saved = errno;
            if (write(wakePipe[1], &byte, 1) < 0) {
                // The pipe is full: a waiter wakes anyway.
            }
            errno = saved;
        }
        return;
    }
    endBy(signal);
}

}  // namespace

void cleanUpForInterrupt() {
    InterruptsHeld held;
    cleanUpHeld();
}

void handleInterrupts(InterruptEnding how) {
    ending.store(how);
    if (how == InterruptEnding::AfterSummary && wakePipe[0] < 0 && pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        wakePipe[0] = wakePipe[1] = -1;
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

int interruptReceived() { return received.load(std::memory_order_relaxed); }

std::intptr_t interruptWaitHandle() { return wakePipe[0]; }

void endAsInterrupted() {
    const sigset_t set = interruptSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    endBy(received.load() != 0 ? received.load() : SIGINT);
}

void guardTerminal(int fd, const termios& saved) {
    terminalMode = saved;
    terminalFd = fd;
}

void releaseTerminalGuard() { terminalFd = -1; }

// Holds nest: the outermost one blocks the signals for its own thread and
// takes the list.
thread_local int heldDepth = 0;
thread_local sigset_t heldBefore;

InterruptsHeld::InterruptsHeld() {
    if (heldDepth++ > 0) return;
    const sigset_t set = interruptSet();
    pthread_sigmask(SIG_BLOCK, &set, &heldBefore);
    takeList();
}

InterruptsHeld::~InterruptsHeld() {
    if (--heldDepth > 0) return;
    giveList();
    pthread_sigmask(SIG_SETMASK, &heldBefore, nullptr);
}
