#include "platform/output_file.h"

#include <windows.h>

#include <string>

namespace {

HANDLE handleOf(const OutputFile& file) { return reinterpret_cast<HANDLE>(file.handle); }

}  // namespace

OutputFile::~OutputFile() { abandonOutputFile(*this); }

bool createOutputFile(OutputFile& file, const char* path) {
    file.path = path;
    file.tempPath.clear();
    const DWORD attributes = GetFileAttributesA(path);
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    if (exists && (attributes & FILE_ATTRIBUTE_READONLY)) return false;

    // Devices (NUL, CON, ...) are written directly; they cannot be replaced.
    HANDLE probe = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        const DWORD type = GetFileType(probe);
        CloseHandle(probe);
        if (type != FILE_TYPE_DISK) {
            HANDLE direct = CreateFileA(path, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (direct == INVALID_HANDLE_VALUE) return false;
            file.handle = reinterpret_cast<std::intptr_t>(direct);
            return true;
        }
    }

    // The file is written under a fresh name in the result's folder, with
    // no sharing while it is open.
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = file.path + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(GetTickCount() + attempt);
        HANDLE h = CreateFileA(temp.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            file.handle = reinterpret_cast<std::intptr_t>(h);
            file.tempPath = temp;
            return true;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) return false;
    }
    return false;
}

void reserveOutputFile(OutputFile& file, std::uint64_t size) {
    if (file.handle == -1 || file.tempPath.empty() || size == 0) return;
    FILE_ALLOCATION_INFO allocation;
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
    SetFileInformationByHandle(handleOf(file), FileAllocationInfo, &allocation, sizeof allocation);
}

bool writeOutputFile(OutputFile& file, const void* data, std::size_t size) {
    if (file.handle == -1) return false;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(handleOf(file), p, chunk, &written, nullptr) || written == 0) return false;
        p += written;
        size -= written;
    }
    return true;
}

bool commitOutputFile(OutputFile& file) {
    if (file.handle == -1) return false;
    const bool closed = CloseHandle(handleOf(file)) != 0;
    file.handle = -1;
    if (file.tempPath.empty()) return closed;
    bool moved = closed && MoveFileExA(file.tempPath.c_str(), file.path.c_str(),
                                       MOVEFILE_REPLACE_EXISTING) != 0;
    if (!moved) DeleteFileA(file.tempPath.c_str());
    file.tempPath.clear();
    return moved;
}

void abandonOutputFile(OutputFile& file) {
    if (file.handle != -1) CloseHandle(handleOf(file));
    file.handle = -1;
    if (!file.tempPath.empty()) DeleteFileA(file.tempPath.c_str());
    file.tempPath.clear();
}
