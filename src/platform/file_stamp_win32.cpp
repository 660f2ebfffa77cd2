/*
 * Takes file stamps through Windows handles and removes files and emptied folders below a given
 * folder. A path is opened, its handle is asked for size, times and file index, and the times are
 * shifted to count from 1970 so that they match the clock function. Removing a file walks the
 * relative path name by name, keeps the handles gathered on the way until the end, and compares
 * the stamp through the same handle that then deletes. Folders are removed by path, after a first
 * pass has checked all of them.
 */
#include "platform/file_stamp.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/system_error.h"
#include "platform/wide_path.h"

namespace {

// FILETIME counts 100 ns since 1601, which in nanoseconds passes what 64
// bits hold: a stamp counts from 1970, as on POSIX (times before 1678 or
// after 2262 held at the ends).
std::int64_t nanoseconds(LARGE_INTEGER hundreds) {
    constexpr std::int64_t kTicksBefore1970 = 116444736000000000;
    // The largest count that can still be multiplied by 100 within 64 bits; beyond it either way
    // the result is held at the end instead of overflowing.
    constexpr std::int64_t kMost = INT64_MAX / 100;
    // For example, 116444736010000000 leaves 10000000 ticks, which become 1000000000 ns: one
    // second after 1970 began.
    const std::int64_t ticks = static_cast<std::int64_t>(hundreds.QuadPart) - kTicksBefore1970;
    return ticks > kMost ? INT64_MAX : ticks < -kMost ? -INT64_MAX : ticks * 100;
}

// Two queries are needed: the first gives size and index but no change time, which only the second
// has. `known` is set when both succeed and the handle is no folder; otherwise the stamp stays at
// its defaults.
FileStamp stampOfHandle(HANDLE handle) {
    FileStamp stamp;
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic;
    if (GetFileInformationByHandle(handle, &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
        stamp.known = true;
        // The halves are joined after widening, since shifting a 32-bit value by 32 is undefined:
        // high 1 and low 5 give 4294967301.
        stamp.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
        stamp.modified = nanoseconds(basic.LastWriteTime);
        stamp.changed = nanoseconds(basic.ChangeTime);
        stamp.file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    }
    return stamp;
}

}  // namespace

FileStamp stampOfPath(const char* path) {
    // No access asked for: only the file's information is read.
    HANDLE handle = CreateFileW(widePath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // FILE_FLAG_BACKUP_SEMANTICS lets folders open too, so a folder gets past this test and is
    // turned away in stampOfHandle.
    if (handle == INVALID_HANDLE_VALUE) return {};
    const FileStamp stamp = stampOfHandle(handle);
    CloseHandle(handle);
    return stamp;
}

// The identity is not used here: the stamp returned is a default one, and a caller has to be ready
// for that.
FileStamp stampOfOpenedFile(const FileIdentity&) { return {}; }

StampReader::~StampReader() = default;

// The reader keeps nothing on this platform; each call opens the path anew.
FileStamp stampOfPath(StampReader&, const char* path) { return stampOfPath(path); }

std::int64_t stampClockNow() {
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    LARGE_INTEGER hundreds;
    // FILETIME is only 4-byte aligned, so its halves are copied one by one rather than read as one
    // 64-bit number.
    hundreds.LowPart = now.dwLowDateTime;
    hundreds.HighPart = static_cast<LONG>(now.dwHighDateTime);
    return nanoseconds(hundreds);
}


void removeEmptyFoldersInside(const std::string& folder, const std::string& relative) {
    // Every folder on the way is a folder, not a reparse point (a link or
    // a junction), before the deepest empty ones go.
    std::vector<std::string> paths;
    std::string path = folder;
    for (std::size_t from = 0; from <= relative.size();) {
        const std::size_t slash = relative.find('/', from);
        const std::string name = relative.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        // Returning from this loop, here or below, leaves everything in place, as no folder is
        // removed before the whole path has been checked.
        if (name.empty() || name == "." || name == "..") return;
        path += "\\" + name;
        const DWORD attributes = GetFileAttributesW(widePath(path.c_str()).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
            return;
        // For "a/b" the list is folder\a, then folder\a\b. `folder` itself is not in it and so is
        // not removed.
        paths.push_back(path);
        if (slash == std::string::npos) break;
        from = slash + 1;
    }
    // From the deepest up: RemoveDirectoryW refuses a folder that holds anything, and its parents
    // then cannot be empty either.
    for (std::size_t i = paths.size(); i > 0; --i)
        if (!RemoveDirectoryW(widePath(paths[i - 1].c_str()).c_str())) break;
}

RemovedInside removeFileInside(const std::string& folder, const std::string& relative, const FileStamp& stamp,
                               std::string& why) {
    // Each folder on the way is held open, not shared for deletion, so that
    // none can be moved away or swapped for a link until the removal is done.
    std::vector<HANDLE> held;
    // Every return after this point goes through here, or handles stay open. The last one opened
    // is closed first, so a file marked for deletion is let go while the handles of its folders
    // are still open.
    const auto finish = [&](RemovedInside done) {
        for (auto h = held.rbegin(); h != held.rend(); ++h) CloseHandle(*h);
        return done;
    };
    std::string path = folder;
    std::size_t from = 0;
    for (bool first = true;; first = false) {
        const std::size_t slash = relative.find('/', from);
        const std::string name = relative.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        // Only '/' separates names here, but Windows would also split at a backslash, and a colon
        // can name a drive or a stream of a file. Such names are refused before they are joined to
        // the path; in the first name, before anything is opened.
        if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos ||
            name.find(':') != std::string::npos)
            return finish(RemovedInside::LeadsOut);
        if (first) {
            // The output folder itself, as the user named it.
            HANDLE top = CreateFileW(widePath(path.c_str()).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            if (top == INVALID_HANDLE_VALUE) {
                why = lastSystemError();
                return finish(RemovedInside::Failed);
            }
            held.push_back(top);
        }
        path += "\\" + name;
        const bool last = slash == std::string::npos;
        // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target, which is what
        // lets the attribute test below see it. DELETE is asked only for the last name, the one
        // thing to be removed.
        HANDLE handle = CreateFileW(widePath(path.c_str()).c_str(), FILE_READ_ATTRIBUTES | (last ? DELETE : 0),
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | (last ? FILE_SHARE_DELETE : 0), nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            // A missing folder or file means that the tree is no longer as it was stamped, so it
            // is Changed and not a failure, and `why` is left alone.
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return finish(RemovedInside::Changed);
            why = lastSystemError();
            return finish(RemovedInside::Failed);
        }
        held.push_back(handle);
        BY_HANDLE_FILE_INFORMATION info;
        if (!GetFileInformationByHandle(handle, &info)) {
            why = lastSystemError();
            return finish(RemovedInside::Failed);
        }
        // This holds for the last name too: a link in the file's place gives LeadsOut here, where
        // the POSIX version answers Changed.
        if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return finish(RemovedInside::LeadsOut);
        const bool isFolder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (!last) {
            if (!isFolder) return finish(RemovedInside::LeadsOut);
            from = slash + 1;
            continue;
        }
        // The stamp is read from the handle that is deleted below, so the file compared and the
        // file removed are the same even if the name comes to mean another.
        if (isFolder || !sameStamp(stampOfHandle(handle), stamp)) return finish(RemovedInside::Changed);
        FILE_DISPOSITION_INFO gone = {};
        // This only marks the file; it goes when its handles are closed, ours in finish.
        gone.DeleteFile = TRUE;
        if (!SetFileInformationByHandle(handle, FileDispositionInfo, &gone, sizeof gone)) {
            why = lastSystemError();
            return finish(RemovedInside::Failed);
        }
        return finish(RemovedInside::Removed);
    }
}
