/*
 * Formats each line whole in memory, then appends it to the calling thread's held string or writes
 * it to the stream; the first errno from a failed standard output write or flush is kept for all
 * threads.
 */
#include "qivtool/console_text.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <string>

#include "platform/console.h"

namespace {

std::atomic<int> firstOutputError{0};
thread_local std::string* heldText = nullptr;

// Keeps why a write to standard output failed, the first time.
void noteFailure(std::FILE* stream) {
    // The exchange succeeds only while the stored value is still 0, so later failures leave the
    // first.
    int none = 0;
    if (stream == stdout && errno != 0) firstOutputError.compare_exchange_strong(none, errno);
}

}  // namespace

bool printText(std::FILE* stream, const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    // The measuring pass uses up `arguments`, so the second pass needs its own copy.
    std::va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    if (heldText) {
        heldText->append(text);
        return true;
    }
    // Cleared so that noteFailure cannot record an earlier call's error.
    errno = 0;
    const bool written = length >= 0 && writeText(stream, text);
    if (!written) noteFailure(stream);
    return written;
}

// A null `into` leaves an outer hold in force; nested holds must end in reverse order.
TextHeld::TextHeld(std::string* into) : previous(heldText) {
    if (into) heldText = into;
}

TextHeld::~TextHeld() { heldText = previous; }

bool flushText(std::FILE* stream) {
    errno = 0;
    const bool flushed = std::fflush(stream) == 0;
    if (!flushed) noteFailure(stream);
    return flushed;
}

int standardOutputError() { return firstOutputError.load(); }
