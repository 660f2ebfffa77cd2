/*
 * Fills a fresh buffer from a byte range of an open stream, moving the stream's position as it
 * goes.
 */
#include "platform/file_pixels.h"

#include <cstdio>

PixelBuffer readFilePixels(std::FILE* file, std::uint64_t offset, std::uint64_t size) {
    if (_fseeki64(file, static_cast<long long>(offset), SEEK_SET) != 0) return {};
    PixelBuffer pixels = allocatePixels(size);
    if (!hasPixels(pixels)) return pixels;
    std::uint8_t* out = pixels.data.get();
    constexpr std::size_t kChunk = std::size_t{1} << 30;
    for (std::uint64_t left = size; left > 0;) {
        const std::size_t chunk = left < kChunk ? static_cast<std::size_t>(left) : kChunk;
        // A short count, as when the file ends early, gives up the whole buffer.
        if (std::fread(out, 1, chunk, file) != chunk) return {};
        out += chunk;
        left -= chunk;
    }
    return pixels;
}
