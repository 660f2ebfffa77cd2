#include "platform/console.h"

#include <windows.h>

#include <cstdlib>

#include "platform/wide_path.h"

std::string consoleText(const char* text) { return ansiText(text); }

void clearConsole(std::FILE* report) {
    std::fflush(report);
    std::system("CLS");
}

void beep(int frequencyHz, int durationMs) {
    if (durationMs <= 0) return;
    if (durationMs > kMaxBeepMs) durationMs = kMaxBeepMs;
    Beep(static_cast<DWORD>(frequencyHz), static_cast<DWORD>(durationMs));
}

void pauseForKey(std::FILE* report) {
    std::fflush(report);
    std::system("pause");
}
