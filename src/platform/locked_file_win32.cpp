#include "platform/locked_file.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/identify_files.h"
#include "platform/interrupts.h"
#include "platform/positioned_io_win32.h"
#include "platform/system_error.h"
#include "platform/temporary_name_win32.h"
#include "platform/wide_path.h"

namespace {

HANDLE handleOf(const LockedFile& file) { return reinterpret_cast<HANDLE>(file.handle); }

bool failed(std::string& why) {
    why = lastSystemError();
    return false;
}

// WriteFile counts in a DWORD and may write less than asked, so the loop moves the offset on by
// what was written. A round that writes nothing is a failure, or the loop would never end.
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

std::uint64_t linksOfLockedFileHandle(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info;
    return GetFileInformationByHandle(handle, &info) ? info.nNumberOfLinks : 1;
}

bool sizeOf(HANDLE handle, std::uint64_t& size, std::string& why) {
    LARGE_INTEGER value;
    if (!GetFileSizeEx(handle, &value)) return failed(why);
    size = static_cast<std::uint64_t>(value.QuadPart);
    return true;
}

// Whether the open file is still the one the path names (a reparse point
// there is itself, not what it leads to).
bool stillNamed(const LockedFile& file) {
    HANDLE named = CreateFileW(widePath(file.path.c_str()).c_str(), 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (named == INVALID_HANDLE_VALUE) return false;
    const bool same = sameFile(identifyOpenFile(file.handle), identifyOpenFile(reinterpret_cast<std::intptr_t>(named)));
    CloseHandle(named);
    return same;
}

// Renames the open file `handle` to `target` (a full path); the handle
// stays open, and its lock held, through the rename. `flags`: for
// FileRenameInfoEx, FILE_RENAME_FLAG_*; else whether to replace a file there.
bool renameHandle(HANDLE handle, const std::wstring& target, bool ex, DWORD flags) {
    const std::size_t nameBytes = target.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + nameBytes + sizeof(wchar_t), 0);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(nameBytes);
    std::memcpy(info->FileName, target.data(), nameBytes);
    // The first field is a BOOLEAN for FileRenameInfo and the flags for
    // FileRenameInfoEx: written as bytes, whichever the headers declare.
    std::memcpy(buffer.data(), &flags, sizeof flags);
    constexpr int kRenameInfoEx = 22;  // FileRenameInfoEx
    const auto kind = ex ? static_cast<FILE_INFO_BY_HANDLE_CLASS>(kRenameInfoEx) : FileRenameInfo;
    return SetFileInformationByHandle(handle, kind, info, static_cast<DWORD>(buffer.size())) != 0;
}

// A temporary name beside `path`, which a later run in the folder sweeps
// away if it was ever left.
std::wstring nameBeside(const std::wstring& path, unsigned attempt) {
    const std::size_t cut = path.find_last_of(L"\\/");
    return temporaryNameIn(cut == std::wstring::npos ? std::wstring() : path.substr(0, cut + 1), attempt);
}

// Gives the open file `fresh` the name `path`, over the file that has it
// (which this run holds open and locked, as others may). POSIX semantics
// where the system has them (Windows 10 on NTFS): one rename. Else (older
// systems, FAT, Wine), a file that others hold open cannot be renamed
// over, but it can be renamed itself (every handle on it shares deletion):
// the old file is moved aside, the new one takes the name, and the old
// name is removed (a hard link's other names keep its bytes). A power cut
// between the two renames leaves no record, which only costs the next run
// its up-to-date results, and a file aside that a later run sweeps away.
bool renameOver(HANDLE fresh, const std::string& path) {
    const std::wstring target = fullPathOf(widePath(path.c_str()));
    if (target.empty()) return false;
    constexpr DWORD kReplaceIfExists = 0x1, kPosixSemantics = 0x2;  // FILE_RENAME_FLAG_*
    if (renameHandle(fresh, target, true, kReplaceIfExists | kPosixSemantics)) return true;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::wstring aside = nameBeside(target, attempt);
        if (!MoveFileExW(target.c_str(), aside.c_str(), 0)) {
            if (GetLastError() == ERROR_ALREADY_EXISTS || GetLastError() == ERROR_FILE_EXISTS) continue;
            return false;
        }
        if (renameHandle(fresh, target, false, 0)) {
            DeleteFileW(aside.c_str());
            return true;
        }
        MoveFileExW(aside.c_str(), target.c_str(), 0);
        return false;
    }
    return false;
}

// A new file beside `path`, shared as the record is, locked at once (nobody
// else knows it yet) and deleted when its handle closes, whatever ends the
// process, until it is renamed into place.
HANDLE newFileBeside(const std::string& path) {
    const std::wstring wide = widePath(path.c_str());
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::wstring temp = nameBeside(wide, attempt);
        InterruptsHeld held;
        HANDLE h = CreateFileW(temp.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            FILE_DISPOSITION_INFO disposition{TRUE};
            OVERLAPPED whole = {};
            if (SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) &&
                LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole))
                return h;
            CloseHandle(h);
            DeleteFileW(temp.c_str());
            return INVALID_HANDLE_VALUE;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    return INVALID_HANDLE_VALUE;
}

// Writes the bytes into the file itself: what a system that cannot rename
// over an open file is left with. Never through a second name.
bool replaceInPlace(LockedFile& file, const std::string& bytes, std::string& why) {
    if (linksOfLockedFileHandle(handleOf(file)) > 1) {
        why = "it has another name (a hard link), and this system cannot put a new file in its place while it is open";
        return false;
    }
    if (!writeAll(handleOf(file), bytes, 0, why) || !FlushFileBuffers(handleOf(file))) return failed(why);
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(bytes.size());
    if (!SetFileInformationByHandle(handleOf(file), FileEndOfFileInfo, &end, sizeof end)) return failed(why);
    return FlushFileBuffers(handleOf(file)) || failed(why);
}

}  // namespace

LockedFile::~LockedFile() {
    if (handle != -1) CloseHandle(handleOf(*this));  // the lock goes with the handle
}

void closeLockedFile(LockedFile& file) {
    if (file.handle != -1) CloseHandle(handleOf(file));  // the lock goes with the handle
    file.handle = -1;
    file.locked = false;
}

bool openLockedFile(LockedFile& file, const char* path, bool create, std::string& why, bool readOnly) {
    why.clear();
    // The file is shared for reading, writing and renaming over: other runs
    // wait on its lock, not on its opening, and a new record can take its
    // name while they hold it. A reparse point is opened as itself and
    // refused, never followed.
    HANDLE handle = CreateFileW(widePath(path).c_str(), GENERIC_READ | (readOnly ? 0 : GENERIC_WRITE),
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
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
        const bool taken = LockFileEx(handleOf(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                                      MAXDWORD, &whole) != 0;
        if (taken || GetLastError() != ERROR_LOCK_VIOLATION) {
            file.locked = true;  // a file system without locks: go on without
            // Replaced by another run while this one waited: the new file's turn.
            if (taken && !stillNamed(file)) {
                unlockFile(file);
                std::string reopened;
                if (!openLockedFile(file, file.path.c_str(), true, reopened)) {
                    why = reopened;
                    return LockResult::Failed;
                }
                continue;
            }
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
    // Must name the same range as lockFile did: Windows does not release part of a locked range.
    OVERLAPPED whole = {};
    UnlockFileEx(handleOf(file), 0, MAXDWORD, MAXDWORD, &whole);
    file.locked = false;
}

bool lockedFileIsOwn(LockedFile&, std::string&) { return true; }

std::uint64_t linksOfLockedFile(LockedFile& file) { return linksOfLockedFileHandle(handleOf(file)); }

std::uint64_t nextDataOfLockedFile(LockedFile&, std::uint64_t offset) { return offset; }

bool sizeOfLockedFile(LockedFile& file, std::uint64_t& size, std::string& why) {
    return sizeOf(handleOf(file), size, why);
}

bool readLockedFile(LockedFile& file, std::string& bytes, std::string& why, std::uint64_t offset, std::uint64_t most) {
    bytes.clear();
    std::uint64_t size = 0;
    if (!sizeOf(handleOf(file), size, why)) return false;
    // Reading at or past the end is a success with empty `bytes`, and it keeps the subtraction
    // below from wrapping.
    if (offset >= size) return true;
    bytes.resize(static_cast<std::size_t>(std::min(size - offset, most)));
    std::size_t done = 0;
    while (done < bytes.size()) {
        OVERLAPPED where = overlappedAt(offset + done);
        DWORD read = 0;
        if (!ReadFile(handleOf(file), bytes.data() + done, callBytes(bytes.size() - done), &read, &where)) {
            // With an OVERLAPPED offset, reading at the end is reported as this error rather than
            // as zero bytes. Either way the string is cut to what was read.
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            return failed(why);
        }
        if (read == 0) break;
        done += read;
    }
    bytes.resize(done);
    return true;
}

// The size found first is the offset written to, so the lock must be held from one to the other.
bool appendToLockedFile(LockedFile& file, const std::string& bytes, std::string& why) {
    std::uint64_t size = 0;
    return sizeOf(handleOf(file), size, why) && writeAll(handleOf(file), bytes, size, why) &&
           (FlushFileBuffers(handleOf(file)) || failed(why));
}

bool replaceLockedFile(LockedFile& file, const std::string& bytes, std::string& why) {
    // A new file, written and flushed, renamed over the record while both
    // handles hold their locks: a run waiting on the old file finds it
    // replaced and waits for this one's.
    HANDLE fresh = newFileBeside(file.path);
    if (fresh == INVALID_HANDLE_VALUE) return replaceInPlace(file, bytes, why);
    FILE_DISPOSITION_INFO keep{FALSE};
    bool renamed = false;
    {
        InterruptsHeld held;
        if (writeAll(fresh, bytes, 0, why) && FlushFileBuffers(fresh) &&
            SetFileInformationByHandle(fresh, FileDispositionInfo, &keep, sizeof keep)) {
            renamed = renameOver(fresh, file.path);
            if (!renamed) {
                FILE_DISPOSITION_INFO remove{TRUE};
                SetFileInformationByHandle(fresh, FileDispositionInfo, &remove, sizeof remove);
            }
        }
    }
    if (!renamed) {
        CloseHandle(fresh);
        return replaceInPlace(file, bytes, why);
    }
    CloseHandle(handleOf(file));
    file.handle = reinterpret_cast<std::intptr_t>(fresh);
    file.locked = true;
    return true;
}

FolderClaim::~FolderClaim() {
    if (handle != -1) CloseHandle(reinterpret_cast<HANDLE>(handle));
}

bool claimFolder(FolderClaim& claim, const char* folder, std::string& holder) {
    holder.clear();
    const FileIdentity identity = identifyPath(folder);
    if (!identity.known) return true;
    // One name for the folder however it is spelled: its volume and number.
    const std::wstring name = L"Local\\qivtool-folder-" + std::to_wstring(identity.volume) + L"-" +
                              std::to_wstring(identity.file);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    if (mutex == nullptr) return true;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return false;
    }
    if (claim.handle != -1) CloseHandle(reinterpret_cast<HANDLE>(claim.handle));
    claim.handle = reinterpret_cast<std::intptr_t>(mutex);
    return true;
}
