/*
 * Passes paths through as bytes, without conversion or wildcard matching.
 */
#include "platform/native_path.h"

// Names are bytes here, whatever their encoding.
std::filesystem::path nativePath(const std::string& utf8) { return std::filesystem::path(utf8); }

std::string utf8Path(const std::filesystem::path& path) { return path.native(); }

// Works on the spelling alone: "a/./b" and "a/x/../b" both give "a/b", with no link followed.
std::filesystem::path::string_type pathKey(const std::filesystem::path& path) { return path.lexically_normal().native(); }

bool expandArgument(const std::string& argument, std::vector<std::string>& paths) {
    paths.push_back(argument);
    return true;
}
