// Paths for the standard library's file system calls. The tool works in
// UTF-8 inside; on Windows a path is wide text, elsewhere bytes as given.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

std::filesystem::path nativePath(const std::string& utf8);
std::string utf8Path(const std::filesystem::path& path);

// A key under which two paths that name one file on this platform's file
// systems compare equal by their spelling: on Windows, where names fold
// case, the path in upper case; elsewhere the path itself.
std::filesystem::path::string_type pathKey(const std::filesystem::path& path);

// The paths an argument names. On Windows, where the shell leaves wildcards
// to the program, `*` and `?` in its last component are matched against
// the folder's names (sorted by name); elsewhere the shell has expanded
// them and the argument is a path as it stands. False for a pattern that
// matches nothing.
bool expandArgument(const std::string& argument, std::vector<std::string>& paths);
