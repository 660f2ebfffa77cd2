#include "platform/dib_render.h"

#include <cstring>
#include <vector>

#include "common/little_endian.h"
#include "readers/dib_convert.h"

namespace {

// Uncompressed bitmaps are converted in bands of about this many source
// bytes, each read from the file into one small buffer that stays in the
// cache: the bits never all sit in memory beside the pixels.
constexpr std::uint64_t kBandBytes = 2u << 20;

bool convertInBands(const std::uint8_t* description, std::size_t descriptionSize, const ByteSource& file,
                    std::uint64_t bitsOffset, const DibTarget& target, std::uint64_t rows) {
    const std::uint64_t bitsSize = file.size - bitsOffset;
    if (file.memory)
        return convertDibBits(description, descriptionSize, file.memory + bitsOffset,
                              static_cast<std::size_t>(bitsSize), target);
    const std::uint32_t bitCount = readLe16(description + 14);
    const std::uint64_t width = static_cast<std::uint64_t>(readLe32s(description + 4));
    const std::uint64_t stored = dibStoredRowBytes(bitCount, width);
    if (!dibHoldsRows(bitCount, width, rows, bitsSize)) return false;
    std::uint64_t bandRows = stored == 0 ? rows : kBandBytes / stored;
    if (bandRows == 0) bandRows = 1;
    if (bandRows > rows) bandRows = rows;

    PixelBuffer band = allocatePixels(bandRows * stored);
    if (!hasPixels(band)) return false;
    std::vector<std::uint8_t> bandDescription(description, description + descriptionSize);
    const bool topDown = readLe32s(description + 8) < 0;
    for (std::uint64_t first = 0; first < rows; first += bandRows) {
        const std::uint64_t count = rows - first < bandRows ? rows - first : bandRows;
        const std::uint64_t offset = first * stored;
        const std::uint64_t available = bitsSize - offset < count * stored ? bitsSize - offset : count * stored;
        if (!readBytes(file, bitsOffset + offset, static_cast<std::size_t>(available), band.data.get()))
            return false;
        const std::int32_t height = static_cast<std::int32_t>(count);
        writeLe32(bandDescription.data() + 8, static_cast<std::uint32_t>(topDown ? -height : height));
        DibTarget part = target;
        part.data += static_cast<std::ptrdiff_t>(first) * target.rowStride;
        if (!convertDibBits(bandDescription.data(), bandDescription.size(), band.data.get(),
                            static_cast<std::size_t>(available), part))
            return false;
    }
    return true;
}

// A run-length stream cannot be read from the middle: it is read whole,
// as long as the description's image size says (the reader has cut that
// to what the file holds).
bool convertRunLength(const std::uint8_t* description, std::size_t descriptionSize, const ByteSource& file,
                      std::uint64_t bitsOffset, const DibTarget& target) {
    std::uint64_t streamBytes = file.size - bitsOffset;
    const std::uint32_t sizeImage = readLe32(description + 20);
    if (sizeImage != 0 && sizeImage < streamBytes) streamBytes = sizeImage;
    if (file.memory)
        return convertDibBits(description, descriptionSize, file.memory + bitsOffset,
                              static_cast<std::size_t>(streamBytes), target);
    PixelBuffer stream = allocatePixels(streamBytes);
    if (!hasPixels(stream)) return false;
    if (!readBytes(file, bitsOffset, static_cast<std::size_t>(streamBytes), stream.data.get())) return false;
    return convertDibBits(description, descriptionSize, stream.data.get(), static_cast<std::size_t>(streamBytes),
                          target);
}

}  // namespace

DibStatus renderDib(const std::uint8_t* description, std::size_t descriptionSize, const ByteSource& file,
                    std::uint64_t bitsOffset, PixelBuffer& pixels) {
    if (descriptionSize < kInfoHeaderSize) return DibStatus::ConversionError;
    const std::int32_t width = readLe32s(description + 4);
    const std::int32_t height = readLe32s(description + 8);
    if (!isConvertibleDib(description, descriptionSize)) return DibStatus::ConversionError;
    const std::uint64_t rows = dibRows(height);
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(width) * 3;
    pixels = allocatePixels(rowBytes * rows);
    if (!hasPixels(pixels)) return DibStatus::OutOfMemory;

    const std::uint32_t compression = static_cast<std::uint32_t>(readLe32s(description + 16));
    const bool runLength = compression == kCompressionRle8 || compression == kCompressionRle4;

    // Rows are delivered bottom row first: a top-down bitmap is turned over
    // on the way.
    DibTarget target;
    target.redFirst = true;
    target.rowStride = static_cast<std::ptrdiff_t>(rowBytes);
    target.data = pixels.data.get();
    if (height < 0) {
        target.data += static_cast<std::ptrdiff_t>((rows - 1) * rowBytes);
        target.rowStride = -target.rowStride;
    }

    bool converted;
    if (runLength) {
        // Pixels the stream skips are black.
        std::memset(pixels.data.get(), 0, static_cast<std::size_t>(pixels.size));
        converted = convertRunLength(description, descriptionSize, file, bitsOffset, target);
    } else {
        converted = convertInBands(description, descriptionSize, file, bitsOffset, target, rows);
    }
    if (!converted) {
        pixels = PixelBuffer{};
        return DibStatus::ConversionError;
    }
    return DibStatus::Ok;
}
