/*
 * Asks Windows for the message of the last error and turns it into UTF-8; a code without a message
 * becomes "error " and its number.
 */
#include "platform/system_error.h"

#include <windows.h>

#include "platform/wide_path.h"

std::string lastSystemError() {
    const DWORD code = GetLastError();
    wchar_t* text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = length ? utf8Text(text) : "error " + std::to_string(code);
    // FormatMessageW allocated this buffer, so it is released with LocalFree.
    if (text) LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out;
}
