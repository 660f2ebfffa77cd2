// One run of the converter: the frame around loading and writing.
#pragma once

#include <cstdio>

#include "platform/console.h"
#include "platform/message_box.h"

// What a run needs from around it: the real console unless a test puts
// fakes in.
struct RunHooks {
    std::FILE* report = stdout;
    std::FILE* errors = stderr;  // failures named with their reason
    void (*clearConsole)(std::FILE* report) = ::clearConsole;
    void (*beep)(int frequencyHz, int durationMs) = ::beep;
    void (*pause)(std::FILE* report) = pauseForKey;
    // The BMP reader's message for the user (a message box where the
    // platform has them).
    void (*showError)(const char* text) = showErrorMessage;
};

constexpr int kBeepFrequency = 2000;

// Runs the tool on `argc`/`argv` as main receives them. The path arguments
// are decoded in place. Always returns 1.
int runConverter(int argc, char** argv, const RunHooks& hooks);
