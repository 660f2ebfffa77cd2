/*
 * Allocates pixel memory and serves rows from it or through the reader's callback.
 */
#include "common/source_image.h"

#include <cstdint>

PixelBuffer allocatePixels(std::uint64_t size) {
    PixelBuffer buffer;
    if (size > SIZE_MAX - 1) return buffer;
    // malloc(0) may return null, which would look like a failure; `size` still records 0.
    const std::size_t bytes = size == 0 ? 1 : static_cast<std::size_t>(size);
    buffer.data.reset(static_cast<std::uint8_t*>(std::malloc(bytes)));
    if (buffer.data) buffer.size = size;
    return buffer;
}

const std::uint8_t* fetchRows(const RowSource& rows, std::uint64_t first, std::uint64_t count,
                              std::size_t rowBytes, std::uint8_t* band) {
    // `band` stays untouched here, so callers must use the returned pointer.
    if (hasPixels(rows.pixels)) return rows.pixels.data.get() + first * rowBytes;
    if (!rows.readRows || !rows.readRows(rows.state.get(), first, count, band)) return nullptr;
    return band;
}
