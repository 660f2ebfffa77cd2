#include "common/source_image.h"

#include <cstdint>

#include "platform/memory.h"

PixelBuffer allocatePixels(std::uint64_t size) {
    PixelBuffer buffer;
    if (size > SIZE_MAX - 1) return buffer;
    std::size_t bytes = size == 0 ? 1 : static_cast<std::size_t>(size);
    buffer.data.reset(static_cast<std::uint8_t*>(std::malloc(bytes)));
    if (buffer.data) {
        buffer.size = size;
        adviseLargeBuffer(buffer.data.get(), bytes);
    }
    return buffer;
}
