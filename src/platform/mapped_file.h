// A read-only view of a whole file.
#pragma once

#include <cstddef>
#include <cstdint>

struct MappedFile {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::intptr_t file = -1;     // platform handle of the open file
    std::intptr_t mapping = -1;  // platform handle of the mapping, where there is one

    MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();
};

// Opens `path` (others may go on reading it) and maps all of it. Fails for
// a file that cannot be opened or mapped, an empty one included.
bool mapFile(MappedFile& view, const char* path);
void unmapFile(MappedFile& view);

// Copies `size` bytes at `offset` of the view's file to `out`. For large
// blocks read once this is cheaper than going through the mapping, and
// the mapping's pages need not come into memory at all.
bool copyFromView(const MappedFile& view, std::size_t offset, std::size_t size, std::uint8_t* out);
