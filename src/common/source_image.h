// One loaded picture or mask and the buffer that holds its pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

struct FreeDeleter {
    void operator()(std::uint8_t* p) const { std::free(p); }
};

// A block of pixel bytes from the general-purpose allocator. A buffer of
// size 0 still has `data` set: an empty picture is loaded, not missing.
struct PixelBuffer {
    std::unique_ptr<std::uint8_t[], FreeDeleter> data;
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
