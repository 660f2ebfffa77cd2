// One loaded picture or mask and the buffer that holds its pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

// How a pixel buffer is given back: to the general-purpose allocator, or,
// for pixels read straight from a file's mapping, by unmapping
// `mapLength` bytes that start `mapOffset` bytes before the pixels.
struct PixelRelease {
    std::size_t mapOffset = 0;
    std::size_t mapLength = 0;
    void operator()(std::uint8_t* p) const;
};

// A block of pixel bytes. A buffer of size 0 still has `data` set: an
// empty picture is loaded, not missing.
struct PixelBuffer {
    std::unique_ptr<std::uint8_t[], PixelRelease> data;
    std::uint64_t size = 0;
};

// Allocates `size` bytes, or returns a buffer without data when the size
// cannot be represented in this address space or the allocation fails.
PixelBuffer allocatePixels(std::uint64_t size);

inline bool hasPixels(const PixelBuffer& buffer) { return buffer.data != nullptr; }

struct SourceImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t format = 0;  // bytes per pixel: 1 grey, 3 colour, 4 colour with alpha
    PixelBuffer pixels;
};
