// Walking a folder's tree for the files a command wants, every path
// accounted for: a folder that cannot be read, a broken link and a file
// that is no regular file are found with the reason, not skipped.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

struct WalkFound {
    std::filesystem::path path;      // the folder given, then the names below it
    std::filesystem::path relative;  // the names below the folder given
    std::string problem;             // empty: a regular file (or a link to one)
};

// Walks `folder` (links to folders are not followed) for the entries whose
// names `wanted` accepts, and the folders that cannot be read; appends them
// to `found` sorted by path. Trees of any depth are walked.
// `wanted` is asked of each name (UTF-8); `folders`, where given, gets
// every folder listed (UTF-8).
void walkFolder(const std::filesystem::path& folder, bool (*wanted)(const std::string& name),
                std::vector<WalkFound>& found, std::vector<std::string>* folders = nullptr);
