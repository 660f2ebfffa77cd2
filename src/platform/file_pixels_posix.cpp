#include "platform/file_pixels.h"

#include <unistd.h>

#include <cstdint>

PixelBuffer readFilePixels(std::FILE* file, std::uint64_t offset, std::uint64_t size) {
    // One large read into a buffer that the allocator has brought in whole:
    // the kernel copies from the page cache through its own large-page view
    // of memory, which is cheaper than touching a mapping of the file page
    // by page.
    PixelBuffer pixels = allocatePixels(size);
    if (!hasPixels(pixels)) return pixels;
    const int fd = fileno(file);
    std::uint8_t* out = pixels.data.get();
    while (size > 0) {
        const std::size_t chunk = size < (1u << 30) ? static_cast<std::size_t>(size) : (1u << 30);
        const ssize_t got = pread(fd, out, chunk, static_cast<off_t>(offset));
        if (got <= 0) return {};
        out += got;
        size -= static_cast<std::uint64_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return pixels;
}
