// Interrupts during a run: Ctrl-C, a termination request, a hang-up and
// every other signal that ends a process (on Windows Ctrl-C, Ctrl-Break and
// closing the console window). They end the process as they always would,
// but only after undoing what the run has half done: every temporary result
// file is removed, a result being copied into in place is emptied, and the
// terminal gets back the mode it had.
//
// Two ways to end:
// - AtOnce: the clean-up runs in the handler and the process ends there.
// - AfterSummary: the handler only notes the interrupt. Writes into result
//   files fail from then on (outputs are dropped by the ordinary paths,
//   results already written are still committed), the front-end finishes
//   what it holds, says what was done, and calls endAsInterrupted(). A
//   second interrupt ends the process at once, as AtOnce does.
// Either way the handler runs on whichever thread the system picks: every
// thread is treated the same.
#pragma once

#include <cstdint>

enum class InterruptEnding { AtOnce, AfterSummary };

// Called once, before the run. Also makes a pipe whose reader has gone, and
// a file size limit, fail the write instead of ending the process.
void handleInterrupts(InterruptEnding ending = InterruptEnding::AtOnce);

// The signal (Windows: the console event + 1) that interrupted the run, or
// 0. Only ever set under AfterSummary: under AtOnce the run is gone.
int interruptReceived();

// What a front-end that waits for events waits on beside them, so that an
// interrupt (under AfterSummary) wakes it at once: POSIX, a descriptor that
// becomes readable; Windows, an event that is set. -1 before
// handleInterrupts.
std::intptr_t interruptWaitHandle();

// Cleans up as an interrupt does and ends the process as the interrupt
// would have ended it (POSIX: the signal again, with its default action, so
// that a shell sees 128 plus its number).
[[noreturn]] void endAsInterrupted();

// What an interrupt undoes for one result file being written. It lives in
// the file's own record (which never moves) and is linked into a list that
// the handler walks: there is no limit on how many files are guarded.
// POSIX: `name` in `folder` (-1: the current folder) is removed, `inPlace`
// is emptied. Windows: the file behind the handle `folder` is marked for
// deletion, `inPlace` emptied. Values are written only while interrupts
// are held.
struct InterruptGuard {
    volatile std::intptr_t folder = -1;
    const char* volatile name = nullptr;
    volatile std::intptr_t inPlace = -1;
    InterruptGuard* volatile previous = nullptr;
    InterruptGuard* volatile next = nullptr;
    volatile bool linked = false;
};

// Puts `guard` in force for a temporary file with a name (POSIX: `name` in
// `folder`; it must stay valid until the guard is released; Windows: the
// file behind the handle `folder`), or for a result being copied into in
// place. The caller holds interrupts (InterruptsHeld) from before the file
// is made until its guard is in force, so that no interrupt falls between.
void guardTemporaryFile(InterruptGuard& guard, std::intptr_t folder, const char* name);
void guardInPlace(InterruptGuard& guard, std::intptr_t handle);
// Takes the guard out of force (nothing when it is not in force).
void releaseGuard(InterruptGuard& guard);

// For the platforms' interrupt handlers: the first guard in force (each
// links to the next). Read only while interrupts are held, or from a
// handler that holds the list.
InterruptGuard* guardsInForce();

// What an interrupt does before the process ends: removes every temporary
// result file that has a name, empties every result that was being copied
// into in place, and gives the terminal back its mode.
void cleanUpForInterrupt();

// Keeps interrupts waiting while a file is created and guarded, or moved
// into place and its guard released, so that none falls between the two:
// signals are blocked in this thread and the guards' list is held (an
// interrupt handled by another thread waits for it). Nests. Hold it only
// around system calls: nothing inside may wait for another thread.
struct InterruptsHeld {
    InterruptsHeld();
    ~InterruptsHeld();
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;
};
