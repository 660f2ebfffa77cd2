// Watching folders' trees for changes, without polling: inotify on Linux
// (a watch on every folder of the trees, added as folders appear),
// ReadDirectoryChangesW on Windows (one on each tree). Paths are UTF-8.
//
// What is promised: after startFolderWatch returns, every change under the
// trees is reported, or a Rescan says that some may have been missed (the
// system's queue overflowed, a folder could not be watched): whoever
// watches then looks at the whole trees again. Nothing is reported twice
// as a Rescan, and waiting takes no processor time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class WatchChange {
    Written,   // a file's content changed (it may still be open for writing)
    Closed,    // a file open for writing was closed (Linux only)
    Named,     // a file or folder appeared, was removed or renamed
    Rescan,    // changes may have been missed: look at everything again
};

struct WatchEvent {
    WatchChange change = WatchChange::Rescan;
    std::string path;  // the file or folder; empty for a Rescan
    std::string why;   // for a Rescan: what happened, for the user
};

struct FolderWatchState;  // the platform's handles, behind the record
struct FolderWatch {
    std::unique_ptr<FolderWatchState> state;
    FolderWatch();
    ~FolderWatch();
    FolderWatch(FolderWatch&&) noexcept;
    FolderWatch& operator=(FolderWatch&&) noexcept;
};

// Starts watching the trees under `folders` (symbolic links to folders
// followed with `follow`). False with the reason when none can be watched;
// a folder deeper in that cannot (the system's limit of watches) is a
// Rescan event with the reason and how to raise the limit.
bool startFolderWatch(FolderWatch& watch, const std::vector<std::string>& folders, bool follow, std::string& why);

// Waits up to `milliseconds` (negative: without end) for changes, appending
// them to `events`; returns early, with none, after an interrupt. False
// with the reason when the watch fails.
bool waitForChanges(FolderWatch& watch, int milliseconds, std::vector<WatchEvent>& events, std::string& why);

// Whether another program holds the file at `path` open for writing, so
// that what is there now may be only part of it. Windows: opening it to
// read, sharing no writing (as the readers open pictures), is refused.
// Elsewhere not told (false): a close is reported instead (Closed).
bool heldByWriter(const std::string& path);
