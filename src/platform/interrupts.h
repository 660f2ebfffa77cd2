// Interrupts during a run: Ctrl-C, a termination request, a hang-up (on
// Windows also Ctrl-Break and closing the console window). They end the
// process as they always would, but only after undoing what the run has
// half done: a temporary result file is removed, a result written in place
// is emptied, and the terminal gets back the mode it had.
#pragma once

#include <cstdint>

// Called once, before the run. Also makes a pipe whose reader has gone, and
// a file size limit, fail the write instead of ending the process.
void handleInterrupts();

// The result file being written, until it is committed or abandoned:
// `tempPath` is removed on an interrupt, or, when it is null, the file
// behind `handle` (written in place) is emptied. The path must stay valid
// until the guard is released.
void guardOutputFile(std::intptr_t handle, const char* tempPath);
void releaseOutputFileGuard();

// What an interrupt does before the process ends: removes the temporary
// result file, or empties the result written in place (on Windows a
// temporary file goes when its handle closes, at the latest when the
// process ends), and gives the terminal back its mode.
void cleanUpForInterrupt();

// Keeps interrupts waiting while a file is created and recorded, or moved
// into place, so that none falls between the two.
struct InterruptsHeld {
    InterruptsHeld();
    ~InterruptsHeld();
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;
};
