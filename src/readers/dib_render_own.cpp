#include "readers/dib_render.h"

#include <cstring>
#include <vector>

#include "common/little_endian.h"
#include "platform/memory.h"
#include "readers/dib_convert.h"

namespace {

// The stored rows of a band are read from the file into one buffer and
// converted from there.
struct DibRows {
    DibBands bands;
    PixelBuffer band;
};

bool readDibRows(DibRows& dib, std::uint64_t first, std::uint64_t count, std::uint8_t* out) {
    if (count == 0) return true;
    DibBands& b = dib.bands;
    if (!hasPixels(dib.band) || dib.band.size < count * b.stored) {
        dib.band = allocatePixels(count * b.stored);
        if (!hasPixels(dib.band)) return false;
    }
    const std::uint64_t offset = beginDibBand(b, first, count) * b.stored;
    const std::uint64_t bitsSize = b.file->size - b.bitsOffset;
    // The last stored row need not carry its padding.
    const std::uint64_t available = bitsSize - offset < count * b.stored ? bitsSize - offset : count * b.stored;
    if (!readBytes(*b.file, b.bitsOffset + offset, static_cast<std::size_t>(available), dib.band.data.get()))
        return false;
    noteRead(*b.file, b.bitsOffset + offset);

    DibTarget target;
    target.redFirst = true;
    target.alphaMask = b.alphaMask;
    target.rowStride = static_cast<std::ptrdiff_t>(b.rowBytes);
    target.data = out;
    if (b.topDown) {
        target.data += static_cast<std::ptrdiff_t>((count - 1) * b.rowBytes);
        target.rowStride = -target.rowStride;
    }
    return convertDibBits(b.description.data(), b.description.size(), dib.band.data.get(),
                          static_cast<std::size_t>(available), target);
}

// Where the whole picture is converted at once: a run-length stream (it
// cannot be read from the middle), or bits already in memory.
DibStatus convertWhole(const DibSource& source, const ByteSource& file, RowSource& rows) {
    const std::uint8_t* description = source.description.data();
    const std::size_t descriptionSize = source.description.size();
    const std::uint64_t bitsOffset = source.bitsOffset;
    const std::int32_t width = source.width;
    const std::int32_t height = source.height;
    const std::uint64_t count = dibRows(height);
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(width) * (source.alphaMask ? 4 : 3);
    const bool runLength = source.compression == kCompressionRle8 || source.compression == kCompressionRle4;

    // The stream is as long as the description's image size says (the
    // reader has cut that to what the file holds).
    std::uint64_t bitsSize = file.size - bitsOffset;
    const std::uint32_t sizeImage = source.imageSize;
    if (runLength && sizeImage != 0 && sizeImage < bitsSize) bitsSize = sizeImage;
    const std::uint8_t* bits = file.memory ? file.memory + bitsOffset : nullptr;
    PixelBuffer stream;
    if (!bits) {
        stream = allocatePixels(bitsSize);
        if (!hasPixels(stream)) return DibStatus::OutOfMemory;
        if (!readBytes(file, bitsOffset, static_cast<std::size_t>(bitsSize), stream.data.get()))
            return DibStatus::ConversionError;
        bits = stream.data.get();
    }

    PixelBuffer pixels = allocatePixels(rowBytes * count);
    if (!hasPixels(pixels)) return DibStatus::OutOfMemory;
    adviseLargeBuffer(pixels.data.get(), static_cast<std::size_t>(pixels.size));
    // Rows are delivered bottom row first: a top-down bitmap is turned over
    // on the way.
    DibTarget target;
    target.redFirst = true;
    target.alphaMask = source.alphaMask;
    target.rowStride = static_cast<std::ptrdiff_t>(rowBytes);
    target.data = pixels.data.get();
    if (height < 0) {
        target.data += static_cast<std::ptrdiff_t>((count - 1) * rowBytes);
        target.rowStride = -target.rowStride;
    }
    // Pixels a run-length stream skips are black.
    if (runLength) std::memset(pixels.data.get(), 0, static_cast<std::size_t>(pixels.size));
    if (!convertDibBits(description, descriptionSize, bits, static_cast<std::size_t>(bitsSize), target))
        return DibStatus::ConversionError;
    rows = RowSource{};
    rows.pixels = std::move(pixels);
    return DibStatus::Ok;
}

}  // namespace

DibStatus renderOwn(const DibSource& source, std::unique_ptr<ByteSource>& file, RowSource& rows) {
    if (source.description.size() < kInfoHeaderSize) return DibStatus::ConversionError;
    if (!isConvertibleDib(source.description.data(), source.description.size())) return DibStatus::ConversionError;
    const bool runLength = source.compression == kCompressionRle8 || source.compression == kCompressionRle4;
    if (runLength || file->memory) return convertWhole(source, *file, rows);

    auto dib = std::make_unique<DibRows>();
    setUpDibBands(dib->bands, source, file);
    const bool topDown = dib->bands.topDown;
    rows = rowsFrom<DibRows, readDibRows>(std::move(dib));
    rows.storedLastFirst = topDown;
    return DibStatus::Ok;
}
