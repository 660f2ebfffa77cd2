#include "platform/output_file.h"

#include <windows.h>

#include <string>

#include "platform/interrupts.h"
#include "platform/wide_path.h"

namespace {

HANDLE handleOf(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Attributes that a new file would not have and that the result keeps.
constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

bool isSymbolicLink(const std::wstring& path, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    return found.dwReserved0 == IO_REPARSE_TAG_SYMLINK;
}

// A short name of our own in the result's folder: it fits wherever the
// result's own name fits.
std::string temporaryPath(const std::string& path, unsigned attempt) {
    const std::size_t cut = path.find_last_of("\\/:");
    const std::string folder = cut == std::string::npos ? "" : path.substr(0, cut + 1);
    return folder + "~qivconv-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string((GetTickCount() + attempt) & 0xFFFF) + ".tmp";
}

// Takes `handle` (open for writing on the result itself) as the file to
// write in place, emptied.
bool useInPlace(OutputFile& file, HANDLE handle) {
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) || !SetEndOfFile(handle)) {
        CloseHandle(handle);
        return false;
    }
    file.handle = reinterpret_cast<std::intptr_t>(handle);
    file.inPlace = true;
    guardOutputFile(file.handle, nullptr);
    return true;
}

// Opens the result itself, no other program sharing it; a file that another
// program holds open cannot be opened.
HANDLE openResult(const std::wstring& path, DWORD disposition) {
    return CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool openTemporary(OutputFile& file) {
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = temporaryPath(file.path, attempt);
        InterruptsHeld held;
        HANDLE h = CreateFileW(widePath(temp.c_str()).c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            file.handle = reinterpret_cast<std::intptr_t>(h);
            file.tempPath = temp;
            guardOutputFile(file.handle, file.tempPath.c_str());
            return true;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) return false;
    }
    return false;
}

void closeHeld(OutputFile& file) {
    if (file.held != -1) CloseHandle(handleOf(file.held));
    file.held = -1;
}

}  // namespace

OutputFile::~OutputFile() { abandonOutputFile(*this); }

bool createOutputFile(OutputFile& file, const char* path) {
    file.path = path;
    file.tempPath.clear();
    file.inPlace = false;
    if (file.path.empty()) return false;
    const std::wstring wide = widePath(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    if (exists && (attributes & FILE_ATTRIBUTE_READONLY)) return false;

    // Devices (NUL, CON, ...) are written directly; they cannot be replaced.
    HANDLE probe = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        const DWORD type = GetFileType(probe);
        CloseHandle(probe);
        if (type != FILE_TYPE_DISK) {
            HANDLE direct = openResult(wide, OPEN_EXISTING);
            if (direct == INVALID_HANDLE_VALUE) return false;
            file.handle = reinterpret_cast<std::intptr_t>(direct);
            return true;
        }
    }

    // A symbolic link: the file it names is written, made when missing.
    if (exists && isSymbolicLink(wide, attributes)) {
        HANDLE h = openResult(wide, OPEN_ALWAYS);
        return h != INVALID_HANDLE_VALUE && useInPlace(file, h);
    }

    if (exists) {
        // Held from here on, as an exclusive open of the result would be:
        // a result that another program has open fails now, before any work.
        HANDLE h = openResult(wide, OPEN_EXISTING);
        if (h == INVALID_HANDLE_VALUE) return false;
        BY_HANDLE_FILE_INFORMATION info;
        if (GetFileInformationByHandle(h, &info) && info.nNumberOfLinks > 1) return useInPlace(file, h);
        file.held = reinterpret_cast<std::intptr_t>(h);
    }
    if (openTemporary(file)) return true;
    // No new file can be made beside the result: it is written in place.
    if (file.held != -1) {
        HANDLE h = handleOf(file.held);
        file.held = -1;
        return useInPlace(file, h);
    }
    HANDLE h = openResult(wide, CREATE_NEW);
    return h != INVALID_HANDLE_VALUE && useInPlace(file, h);
}

void reserveOutputFile(OutputFile& file, std::uint64_t size) {
    if (file.handle == -1 || (file.tempPath.empty() && !file.inPlace) || size == 0) return;
    FILE_ALLOCATION_INFO allocation;
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
    SetFileInformationByHandle(handleOf(file.handle), FileAllocationInfo, &allocation, sizeof allocation);
}

namespace {

// Writes all of `size` bytes: at `offset`, or where the file stands when
// `offset` is negative.
bool writeAll(const OutputFile& file, const void* data, std::size_t size, std::int64_t offset) {
    if (file.handle == -1) return false;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
        DWORD written = 0;
        if (!WriteFile(handleOf(file.handle), p, chunk, &written, offset < 0 ? nullptr : &at) || written == 0)
            return false;
        p += written;
        size -= written;
        if (offset >= 0) offset += written;
    }
    return true;
}

}  // namespace

bool writeOutputFile(OutputFile& file, const void* data, std::size_t size) { return writeAll(file, data, size, -1); }

bool writeOutputFileAt(OutputFile& file, const void* data, std::size_t size, std::uint64_t offset) {
    return writeAll(file, data, size, static_cast<std::int64_t>(offset));
}

bool commitOutputFile(OutputFile& file) {
    if (file.handle == -1) return false;
    InterruptsHeld held;
    if (file.tempPath.empty()) {
        const bool closed = CloseHandle(handleOf(file.handle)) != 0;
        file.handle = -1;
        file.inPlace = false;
        releaseOutputFileGuard();
        return closed;
    }
    const bool closed = CloseHandle(handleOf(file.handle)) != 0;
    file.handle = -1;
    releaseOutputFileGuard();
    const std::wstring temp = widePath(file.tempPath.c_str());
    const std::wstring result = widePath(file.path.c_str());
    bool moved = false;
    if (closed) {
        if (file.held != -1) {
            // The earlier result's attributes, access rights and creation
            // time go to the new file.
            const DWORD attributes = GetFileAttributesW(result.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & kKeptAttributes))
                SetFileAttributesW(temp.c_str(), attributes & kKeptAttributes);
            closeHeld(file);
            moved = ReplaceFileW(result.c_str(), temp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                                 nullptr) != 0;
        }
        if (!moved) moved = MoveFileExW(temp.c_str(), result.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    }
    if (!moved) DeleteFileW(temp.c_str());
    file.tempPath.clear();
    closeHeld(file);
    return moved;
}

void abandonOutputFile(OutputFile& file) {
    InterruptsHeld held;
    if (file.handle != -1) {
        if (file.inPlace) {
            LARGE_INTEGER start{};
            SetFilePointerEx(handleOf(file.handle), start, nullptr, FILE_BEGIN);
            SetEndOfFile(handleOf(file.handle));
        }
        CloseHandle(handleOf(file.handle));
    }
    file.handle = -1;
    file.inPlace = false;
    if (!file.tempPath.empty()) DeleteFileW(widePath(file.tempPath.c_str()).c_str());
    file.tempPath.clear();
    closeHeld(file);
    releaseOutputFileGuard();
}
