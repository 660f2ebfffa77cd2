#include "platform/locked_file.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "platform/interrupts.h"
#include "platform/positioned_io_win32.h"
#include "platform/system_error.h"
#include "platform/wide_path.h"

namespace {

HANDLE handleOf(const LockedFile& file) { return reinterpret_cast<HANDLE>(file.handle); }

bool failed(std::string& why) {
    why = lastSystemError();
    return false;
}

bool writeAll(HANDLE handle, const std::string& bytes, std::uint64_t from, std::string& why) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        OVERLAPPED where = overlappedAt(from + done);
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data() + done, callBytes(bytes.size() - done), &written, &where) || written == 0)
            return failed(why);
        done += written;
    }
    return true;
}

bool sizeOf(HANDLE handle, std::uint64_t& size, std::string& why) {
    LARGE_INTEGER value;
    if (!GetFileSizeEx(handle, &value)) return failed(why);
    size = static_cast<std::uint64_t>(value.QuadPart);
    return true;
}

}  // namespace

LockedFile::~LockedFile() {
    if (handle != -1) CloseHandle(handleOf(*this));  // the lock goes with the handle
}

bool openLockedFile(LockedFile& file, const char* path, bool create, std::string& why, bool readOnly) {
    why.clear();
    // The file is shared for reading and writing: other runs wait on its
    // lock, not on its opening. A reparse point is opened as itself and
    // refused, never followed.
    HANDLE handle = CreateFileW(widePath(path).c_str(), GENERIC_READ | (readOnly ? 0 : GENERIC_WRITE),
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                create && !readOnly ? OPEN_ALWAYS : OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if ((!create || readOnly) && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)) return false;
        return failed(why);
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
        GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        why = "not a regular file";
        return false;
    }
    if (file.handle != -1) CloseHandle(handleOf(file));
    file.handle = reinterpret_cast<std::intptr_t>(handle);
    file.path = path;
    file.readOnly = readOnly;
    file.locked = false;
    return true;
}

LockResult lockFile(LockedFile& file, const LockWait& wait, std::string& why) {
    if (file.handle == -1 || file.readOnly) return LockResult::Failed;
    if (file.locked) return LockResult::Held;
    const ULONGLONG start = GetTickCount64();
    bool told = false;
    for (;;) {
        OVERLAPPED whole = {};
        if (LockFileEx(handleOf(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                       &whole) ||
            GetLastError() != ERROR_LOCK_VIOLATION) {
            file.locked = true;  // a file system without locks: go on without
            return LockResult::Held;
        }
        if (interruptReceived() != 0) {
            why = "interrupted while waiting for the run holding it";
            return LockResult::Interrupted;
        }
        const double waited = static_cast<double>(GetTickCount64() - start) / 1000.0;
        if (wait.seconds >= 0 && waited >= wait.seconds) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", wait.seconds);
            why = std::string("waited ") + seconds + " s for the run holding it";
            return LockResult::TimedOut;
        }
        if (!told && waited >= 0.5) {
            told = true;
            if (wait.waiting) wait.waiting(wait.context, std::string());
        }
        Sleep(20);
    }
}

void unlockFile(LockedFile& file) {
    if (file.handle == -1 || !file.locked) return;
    OVERLAPPED whole = {};
    UnlockFileEx(handleOf(file), 0, MAXDWORD, MAXDWORD, &whole);
    file.locked = false;
}

bool lockedFileIsOwn(LockedFile&, std::string&) { return true; }

std::uint64_t linksOfLockedFile(LockedFile& file) {
    BY_HANDLE_FILE_INFORMATION info;
    return GetFileInformationByHandle(handleOf(file), &info) ? info.nNumberOfLinks : 1;
}

std::uint64_t nextDataOfLockedFile(LockedFile&, std::uint64_t offset) { return offset; }

bool sizeOfLockedFile(LockedFile& file, std::uint64_t& size, std::string& why) {
    return sizeOf(handleOf(file), size, why);
}

bool readLockedFile(LockedFile& file, std::string& bytes, std::string& why, std::uint64_t offset, std::uint64_t most) {
    bytes.clear();
    std::uint64_t size = 0;
    if (!sizeOf(handleOf(file), size, why)) return false;
    if (offset >= size) return true;
    bytes.resize(static_cast<std::size_t>(std::min(size - offset, most)));
    std::size_t done = 0;
    while (done < bytes.size()) {
        OVERLAPPED where = overlappedAt(offset + done);
        DWORD read = 0;
        if (!ReadFile(handleOf(file), bytes.data() + done, callBytes(bytes.size() - done), &read, &where)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            return failed(why);
        }
        if (read == 0) break;
        done += read;
    }
    bytes.resize(done);
    return true;
}

bool appendToLockedFile(LockedFile& file, const std::string& bytes, std::string& why) {
    std::uint64_t size = 0;
    return sizeOf(handleOf(file), size, why) && writeAll(handleOf(file), bytes, size, why) &&
           (FlushFileBuffers(handleOf(file)) || failed(why));
}

bool replaceLockedFile(LockedFile& file, const std::string& bytes, std::string& why) {
    if (!writeAll(handleOf(file), bytes, 0, why) || !FlushFileBuffers(handleOf(file))) return failed(why);
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(bytes.size());
    if (!SetFileInformationByHandle(handleOf(file), FileEndOfFileInfo, &end, sizeof end)) return failed(why);
    return FlushFileBuffers(handleOf(file)) || failed(why);
}
