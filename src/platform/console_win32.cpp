/*
 * Text goes out in one of two ways, chosen at each call: as wide text when the stream is a
 * console, else as its bytes through fwrite. The console test, the wide write and the process
 * count are called through replaceable function pointers. Wide writes bypass the stream's buffer,
 * so the stream is flushed before them to keep the output in order.
 */
#include "platform/console.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/console_win32.h"
#include "platform/wide_path.h"

std::string consoleText(const char* text) { return ansiText(text); }

std::size_t leadingCharacterBytes(const char* text) {
    if (!*text) return 0;
    // The lead byte of a UTF-8 sequence gives its length; the sequence is
    // never taken beyond the text's end.
    const unsigned char lead = static_cast<unsigned char>(*text);
    // For example, 0xE2 announces 3 bytes; if the text ends after two, the closing zero is no
    // continuation byte and the result is 2.
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    std::size_t n = 1;
    while (n < length && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) ++n;
    return n;
}

bool isTerminal(std::FILE* stream) {
    DWORD mode;
    // The call fails for a file or a pipe, so its success is the answer and the mode goes unused.
    return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), &mode) != 0;
}

void clearConsole(std::FILE* report) {
    std::fflush(report);
    std::system("CLS");
}

void beep(int frequencyHz, int durationMs) {
    // Tested before the cast below, which would turn -1 into 4294967295.
    if (durationMs <= 0) return;
    if (durationMs > kMaxBeepMs) durationMs = kMaxBeepMs;
    Beep(static_cast<DWORD>(frequencyHz), static_cast<DWORD>(durationMs));
}

namespace {

unsigned processesOnConsole() {
    // Two places are enough: with more processes the call still returns their full number, and 0
    // when it fails.
    DWORD processes[2];
    return GetConsoleProcessList(processes, 2);
}

bool isConsoleStream(std::FILE* stream) {
    DWORD mode;
    return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), &mode) != 0;
}

bool writeConsoleWide(std::FILE* stream, const std::wstring& text) {
    HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    for (std::size_t at = 0; at < text.size();) {
        DWORD written = 0;
        // 40000 units go out as 16384, 16384 and 7232 when each write is complete; a shorter write
        // resumes where it stopped.
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(text.size() - at, 16384));
        if (!WriteConsoleW(console, text.data() + at, piece, &written, nullptr) || written == 0) return false;
        at += written;
    }
    return true;
}

}  // namespace

unsigned (*countConsoleProcesses)() = processesOnConsole;
bool (*streamIsConsole)(std::FILE* stream) = isConsoleStream;
bool (*writeToConsole)(std::FILE* stream, const std::wstring& text) = writeConsoleWide;

bool writeText(std::FILE* stream, const std::string& text) {
    if (!streamIsConsole(stream)) return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    // What went through the stream's buffer first, then the wide text.
    std::fflush(stream);
    return writeToConsole(stream, wideText(text.c_str()));
}

bool writeCodePageText(std::FILE* stream, std::string_view text) {
    if (!streamIsConsole(stream)) return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    std::fflush(stream);
    // The conversion reports a length of zero as an error, but writing nothing succeeds.
    if (text.empty()) return true;
    // This first call only measures; the explicit size is needed because a string_view may lack a
    // closing zero.
    const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0)
        MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return writeToConsole(stream, wide);
}

bool enableTerminalEscapes(std::FILE* stream) {
    HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (!GetConsoleMode(console, &mode)) return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

bool consoleIsOwnWindow() {
    // Started from a console (cmd, a script, a build), the process shares
    // it with at least the one that started it.
    return countConsoleProcesses() == 1;
}

void pauseForKey(std::FILE* report) {
    std::fflush(report);
    std::system("pause");
}

bool writeBinaryToStandardOutput(const void* data, std::size_t size) {
    // Text still buffered leaves under the old mode, before the switch to binary.
    std::fflush(stdout);
    const int mode = _setmode(_fileno(stdout), _O_BINARY);
    const bool written = std::fwrite(data, 1, size, stdout) == size && std::fflush(stdout) == 0;
    if (mode != -1) _setmode(_fileno(stdout), mode);
    return written;
}
