// qivtool's lines, formatted as printf formats them and written as text
// (wide text on a Windows console, so that names show as they are).
#pragma once

#include <cstdio>
#include <string>

// False when the line could not all be written.
bool printText(std::FILE* stream, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// While one is in force, this thread's printText appends its text to
// `into` instead of writing it (nothing is held where `into` is null).
struct TextHeld {
    explicit TextHeld(std::string* into);
    ~TextHeld();
    TextHeld(const TextHeld&) = delete;
    TextHeld& operator=(const TextHeld&) = delete;
    std::string* previous;
};

// Flushes the stream; false when the bytes could not be written.
bool flushText(std::FILE* stream);

// Why the first write to standard output that failed failed (an errno
// value), or 0: what later calls leave in errno no longer says.
int standardOutputError();
