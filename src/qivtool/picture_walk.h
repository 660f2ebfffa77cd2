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
    bool passedOver = false;         // a folder not walked, `problem` says why: a line, not a failure
    bool throughLink = false;        // the file was reached through a symbolic link of this name
};

// Walks `folder` for the entries whose names `wanted` accepts, and the
// folders that cannot be read; appends them to `found` sorted by path.
// Trees of any depth are walked. A symbolic link to a folder is passed
// over with its line, unless `follow`: then it is walked, each folder once
// by its identity, so that a loop of links ends (a folder met again is
// passed over, with the path it was walked as).
// `wanted` is asked of each name (UTF-8); `folders`, where given, gets
// every folder listed (UTF-8).
void walkFolder(const std::filesystem::path& folder, bool (*wanted)(const std::string& name),
                std::vector<WalkFound>& found, std::vector<std::string>* folders = nullptr, bool follow = false);

// The line of a link to a folder a walk did not follow.
constexpr const char* kLinkNotFollowed = "a symbolic link to a folder (-L follows it)";
