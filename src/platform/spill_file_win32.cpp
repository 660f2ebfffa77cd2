/*
 * Opening creates a temporary file and keeps its handle in the SpillFile; closing that handle in
 * the destructor is also what deletes the file. Writes and reads pass their offset with each call
 * and loop until the whole range is done, since one call may move less than was asked.
 */
#include "platform/spill_file.h"

#include <windows.h>

#include "platform/positioned_io_win32.h"
#include "platform/system_error.h"

namespace {

HANDLE handleOf(const SpillFile& file) { return reinterpret_cast<HANDLE>(file.handle); }

bool failed(std::string& why, const char* what) {
    why = std::string(what) + ": " + lastSystemError();
    return false;
}

}  // namespace

SpillFile::~SpillFile() {
    if (handle != -1) CloseHandle(handleOf(*this));
}

bool openSpillFile(SpillFile& file, std::string& why) {
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    // When the buffer is too small, GetTempPathW returns the size it needs, so a length above
    // MAX_PATH means that `folder` was not filled.
    if (length == 0 || length > MAX_PATH) return failed(why, "no temporary folder for its pixels");
    wchar_t name[MAX_PATH + 1];
    // With 0 as its number, GetTempFileNameW picks a free name and creates the file. That is why
    // the open below must accept an existing file, and why a failed open has to delete it.
    if (GetTempFileNameW(folder, L"qiv", 0, name) == 0) return failed(why, "no scratch file for its pixels");
    // Shared with no one, and removed by the system when the handle closes.
    const HANDLE handle =
        CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // The message is built before DeleteFileW, which could replace the last error code.
        const bool result = failed(why, "no scratch file for its pixels");
        DeleteFileW(name);
        return result;
    }
    file.handle = reinterpret_cast<std::intptr_t>(handle);
    return true;
}

bool writeSpillFile(SpillFile& file, std::uint64_t offset, const std::uint8_t* data, std::size_t size,
                    std::string& why) {
    while (size > 0) {
        OVERLAPPED where = overlappedAt(offset);
        DWORD written = 0;
        // callBytes keeps the size within a DWORD: 2.5 GiB takes at least three calls, of up to 1,
        // 1 and 0.5 GiB.
        if (!WriteFile(handleOf(file), data, callBytes(size), &written, &where) || written == 0)
            return failed(why, "its pixels do not fit in the scratch file");
        data += written;
        size -= written;
        offset += written;
    }
    return true;
}

bool readSpillFile(const SpillFile& file, std::uint64_t offset, std::uint8_t* out, std::size_t size,
                   std::string& why) {
    while (size > 0) {
        OVERLAPPED where = overlappedAt(offset);
        DWORD read = 0;
        if (!ReadFile(handleOf(file), out, callBytes(size), &read, &where) || read == 0)
            return failed(why, "its pixels cannot be read back from the scratch file");
        out += read;
        size -= read;
        offset += read;
    }
    return true;
}
