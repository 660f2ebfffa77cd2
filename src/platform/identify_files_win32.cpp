/*
 * Identifies a file by its volume serial number and file index, both read from an open handle.
 * Paths are therefore opened briefly, while handles passed in and the standard ones are only
 * queried and stay open. Failures give a default identity.
 */
#include "platform/identify_files.h"

#include <windows.h>

#include "platform/wide_path.h"

namespace {

FileIdentity identityOf(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info;
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr || !GetFileInformationByHandle(handle, &info)) return {};
    // Joins the index halves: high 1 and low 2 give 0x100000002. Size and times keep their
    // defaults here.
    return FileIdentity{info.dwVolumeSerialNumber,
                        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, true};
}

FileIdentity streamIdentity(DWORD which) {
    HANDLE handle = GetStdHandle(which);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return {};
    // Consoles and the null device are character devices, so they get the default identity.
    const DWORD type = GetFileType(handle);
    // A pipe is known where the system gives it an identity.
    return type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE ? identityOf(handle) : FileIdentity{};
}

}  // namespace

FileIdentity identifyOpenFile(std::intptr_t handle) { return identityOf(reinterpret_cast<HANDLE>(handle)); }

// FILE_FLAG_BACKUP_SEMANTICS is what lets a folder be opened too.
FileIdentity identifyPath(const char* path) {
    // No access asked for: only the file's information is read, whatever
    // shares the file.
    HANDLE handle = CreateFileW(widePath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return {};
    const FileIdentity identity = identityOf(handle);
    CloseHandle(handle);
    return identity;
}

void identifyStandardStreams(FileIdentity& out, FileIdentity& err) {
    out = streamIdentity(STD_OUTPUT_HANDLE);
    err = streamIdentity(STD_ERROR_HANDLE);
}
