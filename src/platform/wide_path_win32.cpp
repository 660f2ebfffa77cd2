/*
 * Converts text between UTF-8, UTF-16 and the ANSI code page through the Windows API, and gives
 * long paths the prefixed absolute form. The conversions and path lookups call the system twice,
 * first without a buffer to learn the size, then to fill one. A call that fails gives an empty
 * string, except in widePath, which falls back to the path as converted.
 */
#include "platform/wide_path.h"

#include <windows.h>

#include <vector>

namespace {

// Paths this long or longer take the prefixed form: the plain form stops
// at MAX_PATH (260) for files and at 248 for folders.
constexpr std::size_t kLongPath = 240;

}  // namespace

std::wstring wideText(const char* utf8) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    if (length <= 0) return {};
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, out.data(), length);
    // A source length of -1 makes the measured length count the terminating null, so "abc" gives 4
    // and is cut back to 3 here.
    out.resize(static_cast<std::size_t>(length) - 1);
    return out;
}

std::string utf8Text(const wchar_t* wide) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return {};
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), length, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(length) - 1);
    return out;
}

std::wstring fullPathOf(const std::wstring& path) {
    const DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (length == 0) return {};
    std::vector<wchar_t> full(length + 1);
    const DWORD got = GetFullPathNameW(path.c_str(), length + 1, full.data(), nullptr);
    // On success the second call returns the length without the null. A larger value means the
    // path outgrew the buffer between the calls, for instance after a change of current folder.
    return got == 0 || got > length ? std::wstring() : std::wstring(full.data(), got);
}

std::wstring widePath(const char* utf8) {
    std::wstring path = wideText(utf8);
    if (path.empty() || path.rfind(L"\\\\?\\", 0) == 0) return path;
    // What counts is the length of the full path: a short name in a deep
    // current folder is long too.
    const DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (length == 0) return path;
    std::vector<wchar_t> full(length + 1);
    const DWORD got = GetFullPathNameW(path.c_str(), length + 1, full.data(), nullptr);
    // A short path goes back as it was given, still relative if it was; the absolute form serves
    // only to measure it.
    if (got == 0 || got > length || got < kLongPath) return path;
    std::wstring absolute(full.data(), got);
    // A network path swaps its two leading backslashes for the UNC prefix: \\server\share\a
    // becomes \\?\UNC\server\share\a.
    if (absolute.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + absolute.substr(2);
    return L"\\\\?\\" + absolute;
}

std::string ansiText(const char* utf8) {
    const std::wstring wide = wideText(utf8);
    if (wide.empty()) return {};
    // The flag stops Windows from choosing look-alike letters, so a character outside the code
    // page becomes "?".
    const int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, nullptr, 0, "?", nullptr);
    if (length <= 0) return {};
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, out.data(), length, "?", nullptr);
    out.resize(static_cast<std::size_t>(length) - 1);
    return out;
}

void takeArguments(int argc, wchar_t** argv, Utf8Arguments& arguments) {
    arguments.text.clear();
    for (int i = 0; i < argc; ++i) arguments.text.push_back(utf8Text(argv[i]));
    // Pointers are taken only once all texts are in place: a growing vector moves its strings, and
    // the characters of a short string can move with it.
    arguments.pointers.clear();
    for (std::string& a : arguments.text) arguments.pointers.push_back(a.data());
    arguments.pointers.push_back(nullptr);
}
