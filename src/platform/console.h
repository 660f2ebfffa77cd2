// The console around a run: clearing it, the closing beep and the pause.
#pragma once

#include <cstdio>

// Clears the console. The report stream is flushed first so that nothing
// printed before is lost or reordered.
void clearConsole(std::FILE* report);

// Sounds a tone of `frequencyHz` for `durationMs` milliseconds and returns
// when it has ended. A negative duration counts as 0; a very long one is
// cut to kMaxBeepMs.
void beep(int frequencyHz, int durationMs);
constexpr int kMaxBeepMs = 5000;

// Prints "Press any key to continue . . . " and waits for one key.
void pauseForKey(std::FILE* report);
