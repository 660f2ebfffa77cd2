// The console around a run: clearing it, the closing beep and the pause.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

// Clears the console. The report stream is flushed first so that nothing
// printed before is lost or reordered.
void clearConsole(std::FILE* report);

// Sounds a tone of `frequencyHz` for `durationMs` milliseconds and returns
// when it has ended. A negative duration counts as 0; a very long one is
// cut to kMaxBeepMs.
void beep(int frequencyHz, int durationMs);
constexpr int kMaxBeepMs = 5000;

// An argument as the report shows it. Arguments are UTF-8 inside the tool;
// on Windows the report keeps the console's ANSI code page, in which a
// character it does not hold is shown as "?".
std::string consoleText(const char* text);

// How many bytes the first character of an argument takes (0 for an empty
// one): on Windows, where arguments arrive as wide text, one whole
// character, however many UTF-8 bytes it became; elsewhere one byte.
std::size_t leadingCharacterBytes(const char* text);

// Whether `stream` is a terminal (a console window), where a line can be
// drawn over and over.
bool isTerminal(std::FILE* stream);

// Whether the console is this process's own, made for it alone (Windows:
// the program was opened from Explorer, or a file dropped on it), so that
// its window closes as the process ends. Never on a terminal elsewhere.
bool consoleIsOwnWindow();

// Prints "Press any key to continue . . . " and waits for one key.
void pauseForKey(std::FILE* report);

// Writes `size` bytes to standard output as they are (no line-end
// translation) and flushes them; false when they could not all be written.
bool writeBinaryToStandardOutput(const void* data, std::size_t size);

// Writes UTF-8 `text` to `stream`: on a Windows console as wide text, so
// that every name shows as it is whatever the console's code page;
// anywhere else (a file, a pipe, a terminal here) its bytes as they are.
// False when it could not all be written.
bool writeText(std::FILE* stream, const std::string& text);

// Lets a terminal draw over a line with escape sequences (Windows: turns
// on the console's virtual-terminal processing); false where it cannot, and
// a line is then drawn over with spaces.
bool enableTerminalEscapes(std::FILE* stream);

// Writes `text`, in the ANSI code page (qivconv's report), to `stream`: on
// a Windows console as wide text, so that the code page's characters show
// as they are whatever the console's own code page; anywhere else its
// bytes as they are.
bool writeCodePageText(std::FILE* stream, std::string_view text);
