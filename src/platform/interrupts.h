// Interrupts during a run: Ctrl-C, a termination request, a hang-up and
// every other signal that ends a process (on Windows Ctrl-C, Ctrl-Break and
// closing the console window). They end the process as they always would,
// but only after undoing what the run has half done: a temporary result
// file is removed, a result being copied into in place is emptied, and the
// terminal gets back the mode it had.
#pragma once

#include <cstdint>

// Called once, before the run. Also makes a pipe whose reader has gone, and
// a file size limit, fail the write instead of ending the process.
void handleInterrupts();

// The result files being written (several at once where a run converts in
// threads), each until it is committed or abandoned. On an interrupt a
// temporary file that has a name is removed (POSIX: `name` in the folder
// `folder`, -1 for the current folder; Windows: the file behind the handle
// `folder` is deleted), and a result that is being copied into in place is
// emptied. The name must stay valid until the guard is released. Each call
// returns the guard's number for releaseOutputFileGuard (-1: none was free;
// releasing -1 does nothing).
int guardTemporaryFile(std::intptr_t folder, const char* name);
int guardInPlace(std::intptr_t handle);
void releaseOutputFileGuard(int guard);

// What an interrupt does before the process ends: removes the temporary
// result file that has a name, empties a result that was being copied
// into in place, and gives the terminal back its mode.
void cleanUpForInterrupt();

// Keeps interrupts waiting while a file is created and recorded, or moved
// into place, so that none falls between the two.
struct InterruptsHeld {
    InterruptsHeld();
    ~InterruptsHeld();
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;
};
