#include "platform/message_box.h"

#include <cstdio>
#include <cstring>

void showErrorMessage(const char* text) {
    // One line: "Error: " and the text without its own line ending.
    std::size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
    std::fprintf(stderr, "Error: %.*s\n", static_cast<int>(length), text);
    std::fflush(stderr);
}
