// Paths for the standard library's file system calls. The tool works in
// UTF-8 inside; on Windows a path is wide text, elsewhere bytes as given.
#pragma once

#include <filesystem>
#include <string>

std::filesystem::path nativePath(const std::string& utf8);
std::string utf8Path(const std::filesystem::path& path);

// A key under which two paths that name one file on this platform's file
// systems compare equal by their spelling: on Windows, where names fold
// case, the path in upper case; elsewhere the path itself.
std::filesystem::path::string_type pathKey(const std::filesystem::path& path);
