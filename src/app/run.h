// One run of the converter: the frame around loading and writing.
#pragma once

#include <cstdio>

// What a run needs from around it; the real console for the tool, fakes
// for the tests.
struct RunHooks {
    std::FILE* report = stdout;
    void (*clearConsole)(std::FILE* report) = nullptr;
    void (*beep)(int frequencyHz, int durationMs) = nullptr;
    void (*pause)(std::FILE* report) = nullptr;
};

constexpr int kBeepFrequency = 2000;

// Runs the tool on `argc`/`argv` as main receives them. The path arguments
// are decoded in place. Always returns 1.
int runConverter(int argc, char** argv, const RunHooks& hooks);
