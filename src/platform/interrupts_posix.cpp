#include "platform/interrupts.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include "platform/terminal_guard.h"

namespace {

// Read by the signal handler: only plain values and a path set beforehand.
volatile sig_atomic_t outputFd = -1;
const char* volatile outputTempPath = nullptr;
volatile sig_atomic_t terminalFd = -1;
termios terminalMode;

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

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
    if (outputTempPath) {
        unlink(outputTempPath);
    } else if (outputFd >= 0) {
        if (ftruncate(outputFd, 0) != 0) {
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
        // A signal ignored by whoever started us (nohup) stays ignored.
        if (sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        sigaction(s, &action, nullptr);
    }
}

void guardOutputFile(std::intptr_t handle, const char* tempPath) {
    outputTempPath = tempPath;
    outputFd = static_cast<sig_atomic_t>(handle);
}

void releaseOutputFileGuard() {
    outputFd = -1;
    outputTempPath = nullptr;
}

void guardTerminal(int fd, const termios& saved) {
    terminalMode = saved;
    terminalFd = fd;
}

void releaseTerminalGuard() { terminalFd = -1; }

// Holds nest: the outermost one blocks and unblocks.
int heldDepth = 0;

InterruptsHeld::InterruptsHeld() {
    if (heldDepth++ > 0) return;
    const sigset_t set = interruptSet();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

InterruptsHeld::~InterruptsHeld() {
    if (--heldDepth > 0) return;
    const sigset_t set = interruptSet();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}
