// What a file looked like when it was last looked at, as a version-control
// index keeps it: enough to tell that it changed since, whatever its
// modification time says. An edit moves the change time and usually the
// size; a file replaced by another (saved through a temporary, unpacked,
// checked out) has another file number. Times are nanoseconds since 1970
// on every platform (Windows' own count from 1601 turned to it); the change time is
// the status change time (Windows: ChangeTime), which no program can set
// back.
#pragma once

#include <cstdint>
#include <string>

#include "common/file_identity.h"

struct FileStamp {
    bool known = false;          // the path named a file when it was looked at
    std::uint64_t size = 0;
    std::int64_t modified = 0;   // last write, nanoseconds
    std::int64_t changed = 0;    // last change of content or status, nanoseconds
    std::uint64_t file = 0;      // the file's number on its volume
};

inline bool sameStamp(const FileStamp& a, const FileStamp& b) {
    return a.known && b.known && a.size == b.size && a.modified == b.modified && a.changed == b.changed &&
           a.file == b.file;
}

// The stamp of the regular file `path` names (links followed); not known
// when nothing is there or it is no regular file. Windows: read from a
// handle opened with no access, so that any sharing allows it.
FileStamp stampOfPath(const char* path);

// The stamp of a file as it was when it was opened, from what its identity
// keeps (POSIX, where opening reads it anyway); not known where the
// identity keeps none (Windows): the path must then be looked at.
FileStamp stampOfOpenedFile(const FileIdentity& identity);

// Stamps of many files by one thread: the last few folders they lie in are
// kept open (POSIX), so that each file is looked up in its folder rather
// than along its whole path. Windows looks each path up whole.
struct StampReader {
    static constexpr int kFolders = 4;
    std::string folders[kFolders];
    std::intptr_t handles[kFolders] = {-1, -1, -1, -1};
    int next = 0;  // the slot taken next
    StampReader() = default;
    StampReader(const StampReader&) = delete;
    StampReader& operator=(const StampReader&) = delete;
    ~StampReader();
};
FileStamp stampOfPath(StampReader& reader, const char* path);

// Now, on the clock file times are taken from, in the stamps' unit.
std::int64_t stampClockNow();

// A stamp the file system could give again to a file changed after it was
// taken: its change time within `margin` nanoseconds before `takenAt` (or
// after it). Coarse file times (2 s on FAT) make such a stamp unable to tell
// an edit; the content must decide, as for a "racily clean" index entry.
inline bool stampIsRacy(const FileStamp& stamp, std::int64_t takenAt, std::int64_t margin = 2'000'000'000) {
    return stamp.changed >= takenAt - margin || stamp.modified >= takenAt - margin;
}


// How a removal inside a folder went.
enum class RemovedInside { Removed, Changed, LeadsOut, Failed };
// Removes the file `relative` ('/' between names) inside `folder`, going
// down through folders opened one name at a time, none of them followed
// if it is a link (POSIX: openat with O_NOFOLLOW | O_DIRECTORY, then
// unlinkat; Windows: handles opened on reparse points as themselves and
// held without sharing deletion, so that no folder on the way can be moved
// or swapped meanwhile), and only while the file still has `stamp`: a
// folder swapped for a link at any moment never leads the removal out of
// `folder`. The removal is made durable. Changed: the file is not as
// stamped (or not there); LeadsOut: a name on the way is a link or no
// folder; Failed: `why` says why.
// Removes the folder `relative` ('/' between names) inside `folder`, then
// each folder above it up to `folder` (not included), while each is empty,
// going down as removeFileInside does (no link followed; a link on the way
// ends it). Stops at the first that holds anything or cannot be removed.
void removeEmptyFoldersInside(const std::string& folder, const std::string& relative);
RemovedInside removeFileInside(const std::string& folder, const std::string& relative, const FileStamp& stamp,
                               std::string& why);
