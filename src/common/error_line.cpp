#include "common/error_line.h"

#include <cstdio>
#include <cstring>

void writeErrorLine(const char* text) {
    // The report's lines come first where both streams go to one place.
    std::fflush(stdout);
    std::size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
    std::fprintf(stderr, "Error: %.*s\n", static_cast<int>(length), text);
    std::fflush(stderr);
}
