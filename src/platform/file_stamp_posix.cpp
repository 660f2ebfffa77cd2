/*
 * Takes stamps of regular files (size, times in nanoseconds, inode number) and uses such a stamp
 * to decide whether a file may be removed. Stamps come from an already known identity, from a
 * path, or through a StampReader, which keeps folder descriptors open between calls so that many
 * files of one folder need only one folder lookup. The two removal functions walk a relative path
 * one name at a time with openat, each folder opened from the descriptor of the one before and no
 * link followed below the starting folder.
 */
#include "platform/file_stamp.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>
#include <string_view>

#include "platform/system_error.h"

namespace {

std::int64_t nanoseconds(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The callers have checked that the file is a regular one; this only converts. Both times go
// through the same conversion as stampClockNow, so a stamp and the clock can be compared directly.
FileStamp stampOf(const struct stat& info) {
    FileStamp stamp;
    stamp.known = true;
    stamp.size = static_cast<std::uint64_t>(info.st_size);
    stamp.modified = nanoseconds(info.st_mtim);
    stamp.changed = nanoseconds(info.st_ctim);
    stamp.file = static_cast<std::uint64_t>(info.st_ino);
    return stamp;
}

}  // namespace

FileStamp stampOfOpenedFile(const FileIdentity& identity) {
    FileStamp stamp;
    // A change time of 0 counts as not told: the caller gets a stamp with `known` unset rather
    // than one that looks complete.
    if (!identity.known || identity.changed == 0) return stamp;
    stamp.known = true;
    stamp.size = identity.size;
    stamp.modified = static_cast<std::int64_t>(identity.modified);
    stamp.changed = static_cast<std::int64_t>(identity.changed);
    stamp.file = identity.file;
    return stamp;
}

FileStamp stampOfPath(const char* path) {
    struct stat info;
    // stat follows links, so the stamp is that of the file a link leads to. A failure and anything
    // but a regular file give the same default stamp.
    if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return {};
    return stampOf(info);
}

StampReader::~StampReader() {
    for (std::intptr_t handle : handles)
        if (handle >= 0) close(static_cast<int>(handle));
}

FileStamp stampOfPath(StampReader& reader, const char* path) {
    const char* slash = std::strrchr(path, '/');
    // Without a slash, with the only slash in front ("/a.png") or with nothing after the last one,
    // there is no folder and name to split, so the whole path is asked. "a/b/c.png" goes on with
    // folder "a/b" and name "c.png".
    if (!slash || slash == path || slash[1] == '\0') return stampOfPath(path);
    const std::string_view folder(path, static_cast<std::size_t>(slash - path));
    int fd = -1;
    for (int k = 0; k < StampReader::kFolders && fd < 0; ++k)
        if (reader.handles[k] >= 0 && reader.folders[k] == folder) fd = static_cast<int>(reader.handles[k]);
    if (fd < 0) {
        const int slot = reader.next;
        // The slots are replaced in turn, whatever their use: the folder opened longest ago gives
        // way, and its descriptor is closed before the slot is filled again.
        reader.next = (reader.next + 1) % StampReader::kFolders;
        if (reader.handles[slot] >= 0) close(static_cast<int>(reader.handles[slot]));
        reader.folders[slot] = folder;
        // O_PATH needs no right to read the folder, only to reach it. A failed open leaves -1 in
        // the slot, which the search above and the destructor both skip, and the path is then
        // asked as a whole.
        reader.handles[slot] = fd = open(reader.folders[slot].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return stampOfPath(path);
    }
    struct stat info;
    // Flags of 0 follow a link in the last name, which gives the same answer as stat on the whole
    // path.
    if (fstatat(fd, slash + 1, &info, 0) != 0 || !S_ISREG(info.st_mode)) return {};
    return stampOf(info);
}

std::int64_t stampClockNow() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}


void removeEmptyFoldersInside(const std::string& folder, const std::string& relative) {
    std::vector<int> fds;
    std::vector<std::string> names;
    int at = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) return;
    // fds[i] is the folder that holds names[i], so fds is one longer than names once the walk is
    // under way; the removal below counts on this.
    fds.push_back(at);
    for (std::size_t from = 0; from <= relative.size();) {
        const std::size_t slash = relative.find('/', from);
        const std::string name = relative.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        if (name.empty() || name == "." || name == "..") break;
        const int next = openat(fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) break;
        fds.push_back(next);
        names.push_back(name);
        if (slash == std::string::npos) break;
        from = slash + 1;
    }
    // The deepest first; a folder that holds anything stops it.
    const bool whole = names.size() == static_cast<std::size_t>(std::count(relative.begin(), relative.end(), '/')) + 1;
    // Nothing is removed unless every name was opened. "a/b" has one slash and needs two names; if
    // "b" is missing there is one, and "a" stays even when empty. An empty `relative` gives 0
    // names against 1 and removes nothing.
    for (std::size_t i = names.size(); whole && i > 0; --i) {
        if (unlinkat(fds[i - 1], names[i - 1].c_str(), AT_REMOVEDIR) != 0) break;
        // The parent is flushed before the next folder up is tried. EINVAL means that the file
        // system cannot flush a folder, which is no reason to stop.
        if (fsync(fds[i - 1]) != 0 && errno != EINVAL) break;
    }
    for (const int fd : fds) close(fd);
}

// `at` is the one descriptor open at a time, and each way out closes it. `why` is set only for
// Failed; LeadsOut and Changed speak for themselves.
RemovedInside removeFileInside(const std::string& folder, const std::string& relative, const FileStamp& stamp,
                               std::string& why) {
    int at = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) {
        why = lastSystemError();
        return RemovedInside::Failed;
    }
    std::size_t from = 0;
    for (;;) {
        const std::size_t slash = relative.find('/', from);
        const std::string name = relative.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        if (name.empty() || name == "." || name == "..") {
            close(at);
            return RemovedInside::LeadsOut;
        }
        if (slash == std::string::npos) {
            struct stat info;
            RemovedInside done = RemovedInside::Removed;
            // A link in the last place is looked at itself, is no regular file and so counts as
            // Changed, as does a file that is gone or has another stamp.
            if (fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
                !sameStamp(stampOf(info), stamp)) {
                done = RemovedInside::Changed;
            } else if (unlinkat(at, name.c_str(), 0) != 0 || (fsync(at) != 0 && errno != EINVAL)) {
                why = lastSystemError();
                done = RemovedInside::Failed;
            }
            close(at);
            return done;
        }
        const int next = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Kept before close, which may set errno itself.
        const int error = errno;
        close(at);
        if (next < 0) {
            // With O_NOFOLLOW and O_DIRECTORY a link or a plain file in a folder's place ends in
            // one of these two errors.
            if (error == ELOOP || error == ENOTDIR) return RemovedInside::LeadsOut;
            if (error == ENOENT) return RemovedInside::Changed;
            why = std::strerror(error);
            return RemovedInside::Failed;
        }
        at = next;
        from = slash + 1;
    }
}
