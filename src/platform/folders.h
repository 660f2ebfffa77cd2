// Folders as the walk sees them: listing one, following a link, asking
// whether a path is a folder, making one with its parents. Paths are UTF-8;
// on Windows every call takes the long form where a path needs it, so that
// trees deeper than 260 characters are walked like any other.
#pragma once

#include <string>
#include <vector>

enum class EntryType { File, Folder, Link, Other };

struct FolderEntry {
    std::string name;  // UTF-8, never "." or ".."
    EntryType type = EntryType::Other;
};

// The entries of `folder`, in no particular order; false with the
// system's reason when it cannot be read.
bool listFolder(const std::string& folder, std::vector<FolderEntry>& entries, std::string& why);

// What the link at `path` leads to (File, Folder or Other); false when it
// leads nowhere.
bool followLink(const std::string& path, EntryType& type);

// Whether `path` names a folder (links followed).
bool isFolder(const std::string& path);

// Whether every name of `relative` ('/' between names) below `folder` is a
// folder of its own, none a symbolic link (Windows: a reparse point), so
// that what is made there stays inside `folder`. An empty `relative` is
// `folder` itself.
bool staysInside(const std::string& folder, const std::string& relative);

// Makes `path` and its missing parents; false with the reason.
bool makeFolders(const std::string& path, std::string& why);

// Makes the name of the file at `path` (just made or removed) durable: its
// folder flushed (Windows: its file system's journal does it). A folder
// that may only be searched has nothing to flush it through. False with
// the reason.
bool syncFolderOf(const std::string& path, std::string& why);
