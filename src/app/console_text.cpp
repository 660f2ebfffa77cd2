/*
 * Formats text in two passes, one to measure and one to fill, then writes it whole.
 */
#include "app/console_text.h"

#include <cstdarg>
#include <string>

#include "platform/console.h"

bool printText(std::FILE* stream, const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::va_list again;
    // The measuring pass uses up `arguments`, so the filling pass needs its own copy.
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return length >= 0 && writeText(stream, text);
}
