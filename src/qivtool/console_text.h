// qivtool's lines, formatted as printf formats them and written as text
// (wide text on a Windows console, so that names show as they are).
#pragma once

#include <cstdio>

// False when the line could not all be written.
bool printText(std::FILE* stream, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Flushes the stream; false when the bytes could not be written.
bool flushText(std::FILE* stream);

// Why the first write to standard output that failed failed (an errno
// value), or 0: what later calls leave in errno no longer says.
int standardOutputError();
