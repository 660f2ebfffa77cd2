/*
 * Converts between UTF-8 and wide paths, builds comparison keys and expands wildcards, with names
 * kept wide until they are sorted.
 */
#include "platform/native_path.h"

#include <windows.h>

#include <algorithm>

#include "platform/wide_path.h"

std::filesystem::path nativePath(const std::string& utf8) { return std::filesystem::path(wideText(utf8.c_str())); }

std::string utf8Path(const std::filesystem::path& path) { return utf8Text(path.native().c_str()); }

std::filesystem::path::string_type pathKey(const std::filesystem::path& path) {
    std::wstring key = path.lexically_normal().native();
    for (wchar_t& c : key)
        if (c == L'/') c = L'\\';
    // Takes a length and works in place, so the key keeps its size.
    if (!key.empty()) CharUpperBuffW(key.data(), static_cast<DWORD>(key.size()));
    return key;
}

bool expandArgument(const std::string& argument, std::vector<std::string>& paths) {
    // A colon ends the folder part too: "C:*.png" splits into "C:" and "*.png".
    const std::size_t cut = argument.find_last_of("\\/:");
    const std::string folder = cut == std::string::npos ? std::string() : argument.substr(0, cut + 1);
    const std::string last = argument.substr(folder.size());
    if (last.find_first_of("*?") == std::string::npos) {
        paths.push_back(argument);
        return true;
    }
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(widePath(argument.c_str()).c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            // A pattern such as "*" also matches these two entries; other folders that match are
            // kept.
            if (name != L"." && name != L"..") names.push_back(name);
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    // The order the search gives depends on the file system; an ordinal comparison that ignores
    // case makes it the same everywhere.
    std::sort(names.begin(), names.end(), [](const std::wstring& a, const std::wstring& b) {
        return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
    });
    // The search returns bare names, so the folder is put back as typed: "pics\*.png" gives
    // "pics\a.png".
    for (const std::wstring& name : names) paths.push_back(folder + utf8Text(name.c_str()));
    return !names.empty();
}
