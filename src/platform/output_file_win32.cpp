#include "platform/output_file.h"

#include <windows.h>

#include <cwchar>
#include <mutex>
#include <set>

#include <string>
#include <vector>

#include "platform/identify_files.h"
#include "platform/interrupts.h"
#include "platform/positioned_io_win32.h"
#include "platform/system_error.h"
#include "platform/temporary_name_win32.h"
#include "platform/wide_path.h"

namespace {

HANDLE handleOf(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
std::intptr_t valueOf(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// Attributes that a new file would not have and that the result keeps.
constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

constexpr const char* kIsASource = "is a file this run reads, or where its report goes";

// Notes why the result file failed, in the system's words unless given.
bool failed(OutputFile& file, std::string why = {}) {
    file.error = why.empty() ? lastSystemError() : std::move(why);
    return false;
}

bool isSymbolicLink(const std::wstring& path, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    return found.dwReserved0 == IO_REPARSE_TAG_SYMLINK;
}

// Drops the "\\?\" prefix (and "\\?\UNC\" for "\\").
std::wstring plainForm(std::wstring path) {
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + path.substr(8);
    if (path.rfind(L"\\\\?\\", 0) == 0) return path.substr(4);
    return path;
}

// Whether the open file is somewhere else than `path` says: reached through
// a link that its attributes did not show (a link that a network or a
// foreign file system resolves itself).
bool isElsewhere(HANDLE handle, const std::wstring& path) {
    const DWORD length = GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED);
    if (length == 0) return false;
    std::vector<wchar_t> final(length + 1);
    const DWORD got = GetFinalPathNameByHandleW(handle, final.data(), length + 1, FILE_NAME_NORMALIZED);
    const std::wstring named = plainForm(fullPathOf(path));
    if (got == 0 || got > length || named.empty()) return false;
    const std::wstring actual = plainForm(std::wstring(final.data(), got));
    return CompareStringOrdinal(actual.c_str(), -1, named.c_str(), -1, TRUE) != CSTR_EQUAL;
}

void setDeleteOnClose(HANDLE handle, bool remove) {
    FILE_DISPOSITION_INFO disposition{static_cast<BOOLEAN>(remove)};
    SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
}

// Removes, once a run for each folder, the temporary files that runs
// killed in the instant before their move left in it, whatever machine
// sharing the folder made them. A live run's cannot be removed: it holds
// its file open unshared (the share's server keeps to that too), and the
// removal fails.
void sweepFolder(const std::wstring& folder) {
    static std::mutex lock;
    static std::set<std::wstring> swept;
    {
        std::lock_guard<std::mutex> held(lock);
        if (!swept.insert(folder).second) return;
    }
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"~qivconv-*.tmp").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0)
            DeleteFileW((folder + found.cFileName).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

// A temporary file in `folder`, deleted when its handle closes (whatever
// ends the process) until it is moved into place.
bool openTemporary(OutputFile& file, const std::wstring& folder) {
    sweepFolder(folder);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::wstring temp = temporaryNameIn(folder, attempt);
        InterruptsHeld held;
        HANDLE h = CreateFileW(temp.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            setDeleteOnClose(h, true);
            file.handle = valueOf(h);
            file.tempPath = utf8Text(temp.c_str());
            guardTemporaryFile(file.guard, file.handle, file.tempPath.c_str());
            return true;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) return false;
    }
    return false;
}

std::wstring folderOf(const std::wstring& path) {
    const std::size_t cut = path.find_last_of(L"\\/:");
    return cut == std::wstring::npos ? L"" : path.substr(0, cut + 1);
}

std::wstring systemTemporaryFolder() {
    wchar_t buffer[MAX_PATH + 2];
    const DWORD length = GetTempPathW(MAX_PATH + 2, buffer);
    return length == 0 || length > MAX_PATH + 1 ? std::wstring() : std::wstring(buffer, length);
}

// Opens the result itself, no other program sharing it; a file that another
// program holds open cannot be opened.
HANDLE openResult(const std::wstring& path, DWORD disposition) {
    return CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Takes `target` (the result itself, open for writing) as the file the
// finished result is copied into; writes go to a temporary file meanwhile.
bool useInPlace(OutputFile& file, HANDLE target, const std::wstring& wide) {
    const std::wstring elsewhere = systemTemporaryFolder();
    if (!openTemporary(file, widePath(utf8Text(folderOf(wide).c_str()).c_str())) &&
        (elsewhere.empty() || !openTemporary(file, elsewhere))) {
        CloseHandle(target);
        return false;
    }
    file.target = valueOf(target);
    file.inPlace = true;
    return true;
}

bool isOutOfRoom(DWORD error) { return error == ERROR_DISK_FULL || error == ERROR_FILE_TOO_LARGE; }

// Asks for `size` bytes of room for the file without changing its length.
bool reserve(HANDLE handle, std::uint64_t size) {
    LARGE_INTEGER length;
    if (!GetFileSizeEx(handle, &length) || static_cast<std::uint64_t>(length.QuadPart) >= size) return true;
    FILE_ALLOCATION_INFO allocation;
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
    return SetFileInformationByHandle(handle, FileAllocationInfo, &allocation, sizeof allocation) ||
           !isOutOfRoom(GetLastError());
}

// Writes all of `size` bytes at `offset` of `handle`, or where it stands
// when `offset` is negative.
bool writeHandle(HANDLE handle, const void* data, std::size_t size, std::int64_t offset) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        OVERLAPPED at = overlappedAt(static_cast<std::uint64_t>(offset));
        DWORD written = 0;
        if (!WriteFile(handle, p, callBytes(size), &written, offset < 0 ? nullptr : &at) || written == 0) return false;
        p += written;
        size -= written;
        if (offset >= 0) offset += written;
    }
    return true;
}

bool writeAll(OutputFile& file, const void* data, std::size_t size, std::int64_t offset) {
    if (file.handle == -1) return false;
    if (interruptReceived() != 0) return failed(file, "interrupted");
    if (!writeHandle(handleOf(file.handle), data, size, offset)) return failed(file);
    const std::uint64_t end = (offset < 0 ? file.position : static_cast<std::uint64_t>(offset)) + size;
    if (offset < 0) file.position = end;
    if (end > file.size) file.size = end;
    return true;
}

// The finished result, copied into the earlier file (held exclusively since
// it was opened, so no other run writes it meanwhile).
bool copyInPlace(OutputFile& file) {
    HANDLE target = handleOf(file.target);
    HANDLE temp = handleOf(file.handle);
    // The room first, the earlier result still whole.
    if (!reserve(target, file.size)) return failed(file);
    // From the first byte copied, an interrupt empties it.
    guardInPlace(file.guard, file.target);
    std::vector<char> buffer(1u << 20);
    bool copied = true;
    for (std::uint64_t done = 0; copied && done < file.size;) {
        const DWORD want = static_cast<DWORD>(file.size - done < buffer.size() ? file.size - done : buffer.size());
        OVERLAPPED at = overlappedAt(done);
        DWORD got = 0;
        copied = ReadFile(temp, buffer.data(), want, &got, &at) && got == want &&
                 writeHandle(target, buffer.data(), got, static_cast<std::int64_t>(done));
        done += got;
    }
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(file.size);
    copied = copied && SetFilePointerEx(target, end, nullptr, FILE_BEGIN) && SetEndOfFile(target) &&
             FlushFileBuffers(target);
    InterruptsHeld held;
    if (!copied) {
        failed(file);
        LARGE_INTEGER start{};
        SetFilePointerEx(target, start, nullptr, FILE_BEGIN);
        SetEndOfFile(target);
    }
    guardInPlace(file.guard, -1);
    return copied;
}

// Moves the finished, durable result into place.
bool moveIntoPlace(OutputFile& file) {
    HANDLE temp = handleOf(file.handle);
    if (!FlushFileBuffers(temp)) return failed(file);
    InterruptsHeld held;
    const std::wstring tempPath = widePath(file.tempPath.c_str());
    const std::wstring result = widePath(file.path.c_str());
    // From here the file must outlive its handle.
    setDeleteOnClose(temp, false);
    const bool closed = CloseHandle(temp) != 0;
    file.handle = -1;
    releaseGuard(file.guard);
    bool moved = false;
    if (closed && file.target != -1) {
        // The earlier result's attributes, access rights and creation time
        // go to the new file.
        const DWORD attributes = GetFileAttributesW(result.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & kKeptAttributes))
            SetFileAttributesW(tempPath.c_str(), attributes & kKeptAttributes);
        CloseHandle(handleOf(file.target));
        file.target = -1;
        moved = ReplaceFileW(result.c_str(), tempPath.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                             nullptr) != 0;
    }
    if (closed && !moved)
        moved = MoveFileExW(tempPath.c_str(), result.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    if (!moved) {
        failed(file);
        DeleteFileW(tempPath.c_str());
    }
    file.tempPath.clear();
    return moved;
}

}  // namespace

OutputFile::~OutputFile() { abandonOutputFile(*this); }

bool createOutputFile(OutputFile& file, const char* path, const FileIdentity* sources, std::size_t count) {
    abandonOutputFile(file);
    file.path = path;
    file.direct = file.inPlace = file.earlier = false;
    file.size = file.position = 0;
    file.error.clear();
    if (file.path.empty()) return failed(file, "no path");
    const std::wstring wide = widePath(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return failed(file, "is a folder");
    if (exists && (attributes & FILE_ATTRIBUTE_READONLY)) return failed(file, "is read-only");
    if (exists && isSourceOrStream(identifyPath(path), sources, count)) return failed(file, kIsASource);
    file.earlier = exists;

    // Devices (NUL, CON, ...) are written directly; they cannot be replaced.
    HANDLE probe = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        const DWORD type = GetFileType(probe);
        CloseHandle(probe);
        if (type != FILE_TYPE_DISK) {
            HANDLE direct = openResult(wide, OPEN_EXISTING);
            if (direct == INVALID_HANDLE_VALUE) return failed(file);
            // Judged again by what was opened: a link swapped in meanwhile
            // may name a file, which is never written over directly.
            if (GetFileType(direct) == FILE_TYPE_DISK || isSourceOrStream(identifyOpenFile(valueOf(direct)), sources, count)) {
                CloseHandle(direct);
                return failed(file, "changed while it was being opened, or is a file this run reads");
            }
            file.handle = valueOf(direct);
            file.direct = true;
            return true;
        }
    }

    // A symbolic link: the file it names is written, made when missing.
    if (exists && isSymbolicLink(wide, attributes)) {
        HANDLE h = openResult(wide, OPEN_ALWAYS);
        if (h == INVALID_HANDLE_VALUE) return failed(file);
        if (isSourceOrStream(identifyOpenFile(valueOf(h)), sources, count)) {
            CloseHandle(h);
            return failed(file, kIsASource);
        }
        return useInPlace(file, h, wide);
    }

    if (exists) {
        // Held from here on, as an exclusive open of the result would be:
        // a result that another program has open fails now, before any work.
        HANDLE h = openResult(wide, OPEN_EXISTING);
        if (h == INVALID_HANDLE_VALUE) return failed(file);
        BY_HANDLE_FILE_INFORMATION info;
        if (isSourceOrStream(identifyOpenFile(valueOf(h)), sources, count)) {
            CloseHandle(h);
            return failed(file, kIsASource);
        }
        if ((GetFileInformationByHandle(h, &info) && info.nNumberOfLinks > 1) || isElsewhere(h, wide))
            return useInPlace(file, h, wide);
        file.target = valueOf(h);
    }
    if (openTemporary(file, folderOf(wide))) return true;
    // No new file can be made beside the result: it is copied in place.
    if (file.target != -1) {
        HANDLE h = handleOf(file.target);
        file.target = -1;
        return useInPlace(file, h, wide);
    }
    HANDLE h = openResult(wide, CREATE_NEW);
    if (h == INVALID_HANDLE_VALUE) return failed(file);
    return useInPlace(file, h, wide) || failed(file);
}

bool reserveOutputFile(OutputFile& file, std::uint64_t size) {
    if (file.handle == -1 || file.direct || size == 0) return true;
    return reserve(handleOf(file.handle), size) || failed(file);
}

bool writeOutputFile(OutputFile& file, const void* data, std::size_t size) { return writeAll(file, data, size, -1); }

bool writeOutputFileAt(OutputFile& file, const void* data, std::size_t size, std::uint64_t offset) {
    return writeAll(file, data, size, static_cast<std::int64_t>(offset));
}

bool readOutputFileAt(const OutputFile& file, void* out, std::size_t size, std::uint64_t offset) {
    if (file.handle == -1 || file.direct) return false;
    auto* bytes = static_cast<std::uint8_t*>(out);
    while (size > 0) {
        OVERLAPPED where = overlappedAt(offset);
        DWORD n = 0;
        if (!ReadFile(handleOf(file.handle), bytes, callBytes(size), &n, &where) || n == 0) return false;
        bytes += n;
        size -= n;
        offset += n;
    }
    return true;
}

void startOutputGroup(OutputGroup& group, std::size_t sharers) {
    group.files.clear();
    // Handles are not scarce here: the wait alone bounds a group.
    group.limit = sharers > 0 && sharers < 64 ? 64 / sharers : 1;
}

// Windows has no flush of a whole volume that an ordinary user may ask
// for: each file is made durable as it is moved into place (a move written
// through, which also makes its name durable).
void commitOutputGroup(OutputGroup& group, bool* committed) {
    for (std::size_t i = 0; i < group.files.size(); ++i) {
        OutputFile& file = *group.files[i];
        committed[i] = false;
        if (file.handle == -1) continue;
        if (file.direct) {
            InterruptsHeld held;
            committed[i] = CloseHandle(handleOf(file.handle)) != 0 || failed(file);
            file.handle = -1;
        } else if (file.inPlace) {
            committed[i] = copyInPlace(file);
        } else {
            committed[i] = moveIntoPlace(file);
        }
        abandonOutputFile(file);
    }
    group.files.clear();
}

void abandonOutputFile(OutputFile& file) {
    InterruptsHeld held;
    // The temporary file goes as its handle closes.
    if (file.handle != -1) CloseHandle(handleOf(file.handle));
    file.handle = -1;
    file.tempPath.clear();
    if (file.target != -1) CloseHandle(handleOf(file.target));
    file.target = -1;
    file.inPlace = false;
    releaseGuard(file.guard);
}
