/*
 * Maps a whole disk file read-only into memory, so that its bytes are reached through a pointer
 * and not by read calls. openByteSource fills the source only once the file, its mapping and the
 * view all exist; closeByteSource brings it back to the empty state, and both the destructor and a
 * new open go through it.
 */
#include "platform/byte_source.h"

#include <windows.h>

#include "platform/identify_files.h"
#include "platform/system_error.h"
#include "platform/wide_path.h"

bool readFileBytes(const ByteSource& source, std::uint64_t offset, std::size_t size, std::uint8_t* out);

ByteSource::~ByteSource() { closeByteSource(*this); }

bool openByteSource(ByteSource& source, const char* path, std::string* why) {
    // A source used again lets go of its earlier file first, so a failed open leaves it empty.
    closeByteSource(source);
    HANDLE file = CreateFileW(widePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        if (why) *why = lastSystemError();
        return false;
    }
    LARGE_INTEGER size;
    // An empty file cannot be mapped: that is the open failure.
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size) || size.QuadPart <= 0) {
        if (why) *why = GetFileType(file) != FILE_TYPE_DISK ? "is not a regular file" : "is empty";
        CloseHandle(file);
        return false;
    }
    // A maximum size of zero makes the mapping as long as the file.
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!mapping) {
        if (why) *why = lastSystemError();
        CloseHandle(file);
        return false;
    }
    const void* data = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    if (!data) {
        if (why) *why = lastSystemError();
        CloseHandle(mapping);
        CloseHandle(file);
        return false;
    }
    source.memory = static_cast<const std::uint8_t*>(data);
    source.size = static_cast<std::uint64_t>(size.QuadPart);
    source.file = reinterpret_cast<std::intptr_t>(file);
    source.mapping = reinterpret_cast<std::intptr_t>(mapping);
    // Taken from the open handle, not the path, so it belongs to the file that was mapped.
    source.identity = identifyOpenFile(source.file);
    source.lasting = true;
    return true;
}

void closeByteSource(ByteSource& source) {
    // Memory held without a mapping (-1) was not mapped here and is only forgotten.
    if (source.mapping != -1 && source.memory) UnmapViewOfFile(source.memory);
    if (source.mapping != -1) CloseHandle(reinterpret_cast<HANDLE>(source.mapping));
    if (source.file != -1) CloseHandle(reinterpret_cast<HANDLE>(source.file));
    source.memory = nullptr;
    source.size = 0;
    // With -1 back in both handles, a second close does nothing.
    source.mapping = -1;
    source.file = -1;
    source.identity = {};
    source.lasting = false;
}

// The mapping brings pages in as they are touched.
void noteRead(ByteSource&, std::uint64_t) {}

// Every open file is mapped here: there is nothing to read from the handle.
bool readFileBytes(const ByteSource&, std::uint64_t, std::size_t, std::uint8_t*) { return false; }
