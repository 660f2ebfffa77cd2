/*
 * Takes a stamp through a handle held just for the call, joining two queries: one gives the size
 * and file number, the other the times. Both must succeed, or the stamp stays unknown. The clock
 * passes through the same conversion as the file times, so the two can be compared.
 */
#include "platform/file_stamp.h"

#include <windows.h>

#include <string>

#include "platform/system_error.h"
#include "platform/wide_path.h"

namespace {

// File times count steps of 100 nanoseconds: 15 steps become 1500.
std::int64_t nanoseconds(LARGE_INTEGER hundreds) { return static_cast<std::int64_t>(hundreds.QuadPart) * 100; }

}  // namespace

FileStamp stampOfPath(const char* path) {
    // No access asked for: only the file's information is read.
    HANDLE handle = CreateFileW(widePath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return {};
    FileStamp stamp;
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic;
    // The open above accepts folders too, so they are turned away here.
    if (GetFileInformationByHandle(handle, &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
        stamp.known = true;
        // The two halves make one 64-bit size: high 1 and low 5 give 4294967301.
        stamp.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
        stamp.modified = nanoseconds(basic.LastWriteTime);
        stamp.changed = nanoseconds(basic.ChangeTime);
        stamp.file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    }
    CloseHandle(handle);
    return stamp;
}

FileStamp stampOfOpenedFile(const FileIdentity&) { return {}; }

StampReader::~StampReader() = default;

FileStamp stampOfPath(StampReader&, const char* path) { return stampOfPath(path); }

std::int64_t stampClockNow() {
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    LARGE_INTEGER hundreds;
    // Copied by halves, as a FILETIME need not be aligned for a 64-bit read.
    hundreds.LowPart = now.dwLowDateTime;
    hundreds.HighPart = static_cast<LONG>(now.dwHighDateTime);
    return nanoseconds(hundreds);
}

bool removeFileDurably(const char* path, std::string& why) {
    // A removal is written through by the file system's own journal: there
    // is no folder to flush on Windows.
    if (DeleteFileW(widePath(path).c_str())) return true;
    why = lastSystemError();
    return false;
}
