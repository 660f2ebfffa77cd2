#include "platform/native_path.h"

#include <windows.h>

#include "platform/wide_path.h"

std::filesystem::path nativePath(const std::string& utf8) { return std::filesystem::path(wideText(utf8.c_str())); }

std::string utf8Path(const std::filesystem::path& path) { return utf8Text(path.native().c_str()); }

std::filesystem::path::string_type pathKey(const std::filesystem::path& path) {
    std::wstring key = path.lexically_normal().native();
    for (wchar_t& c : key)
        if (c == L'/') c = L'\\';
    if (!key.empty()) CharUpperBuffW(key.data(), static_cast<DWORD>(key.size()));
    return key;
}
