/*
 * Maps a whole file for reading through a file handle and a mapping handle, both kept in the view
 * until unmapFile. mapFile releases the view's earlier file first and fills the fields only at the
 * end, so each failure closes just what it opened. copyFromView copies out of the mapped memory.
 */
#include "platform/mapped_file.h"

#include <windows.h>

#include <cstring>

MappedFile::~MappedFile() { unmapFile(*this); }

bool mapFile(MappedFile& view, const char* path) {
    unmapFile(view);
    // Sharing for reading only keeps others from opening the file for writing while the view
    // lasts.
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size) || size.QuadPart <= 0) {
        CloseHandle(file);
        return false;
    }
    // An empty file cannot be mapped: that is the open failure.
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!mapping) {
        CloseHandle(file);
        return false;
    }
    // Zero bytes to map means up to the end of the mapping, which itself was made as long as the
    // file.
    const void* data = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    if (!data) {
        CloseHandle(mapping);
        CloseHandle(file);
        return false;
    }
    view.data = static_cast<const std::uint8_t*>(data);
    view.size = static_cast<std::size_t>(size.QuadPart);
    view.file = reinterpret_cast<std::intptr_t>(file);
    view.mapping = reinterpret_cast<std::intptr_t>(mapping);
    return true;
}

void unmapFile(MappedFile& view) {
    if (view.data) UnmapViewOfFile(view.data);
    if (view.mapping != -1) CloseHandle(reinterpret_cast<HANDLE>(view.mapping));
    if (view.file != -1) CloseHandle(reinterpret_cast<HANDLE>(view.file));
    view.data = nullptr;
    view.size = 0;
    view.mapping = -1;
    view.file = -1;
}

bool copyFromView(const MappedFile& view, std::size_t offset, std::size_t size, std::uint8_t* out) {
    // The first test keeps the subtraction from wrapping; offset + size might overflow.
    if (!view.data || offset > view.size || size > view.size - offset) return false;
    std::memcpy(out, view.data + offset, size);
    return true;
}
