#include "platform/dib_render.h"

#include <cstring>
#include <vector>

#include "common/little_endian.h"
#include "platform/memory.h"
#include "readers/dib_convert.h"

namespace {

// An uncompressed bitmap converted a band of rows at a time, as the writer
// asks for them: its stored rows are read from the file into one buffer and
// converted from there.
struct DibRows {
    std::unique_ptr<ByteSource> file;
    std::vector<std::uint8_t> description;  // its height is set to each band's
    std::uint64_t bitsOffset = 0;
    std::uint64_t stored = 0;  // bytes of a stored row
    std::uint64_t rowBytes = 0;  // bytes of a delivered row
    std::uint64_t rows = 0;
    bool topDown = false;
    PixelBuffer band;
};

bool readDibRows(DibRows& dib, std::uint64_t first, std::uint64_t count, std::uint8_t* out) {
    if (count == 0) return true;
    if (!hasPixels(dib.band) || dib.band.size < count * dib.stored) {
        dib.band = allocatePixels(count * dib.stored);
        if (!hasPixels(dib.band)) return false;
    }
    // Rows are delivered bottom row first: a top-down bitmap stores them
    // the other way round.
    const std::uint64_t storedFirst = dib.topDown ? dib.rows - first - count : first;
    const std::uint64_t offset = storedFirst * dib.stored;
    const std::uint64_t bitsSize = dib.file->size - dib.bitsOffset;
    // The last stored row need not carry its padding.
    const std::uint64_t available = bitsSize - offset < count * dib.stored ? bitsSize - offset : count * dib.stored;
    if (!readBytes(*dib.file, dib.bitsOffset + offset, static_cast<std::size_t>(available), dib.band.data.get()))
        return false;
    noteRead(*dib.file, dib.bitsOffset + offset);

    const std::int32_t height = static_cast<std::int32_t>(count);
    writeLe32(dib.description.data() + 8, static_cast<std::uint32_t>(dib.topDown ? -height : height));
    DibTarget target;
    target.redFirst = true;
    target.rowStride = static_cast<std::ptrdiff_t>(dib.rowBytes);
    target.data = out;
    if (dib.topDown) {
        target.data += static_cast<std::ptrdiff_t>((count - 1) * dib.rowBytes);
        target.rowStride = -target.rowStride;
    }
    return convertDibBits(dib.description.data(), dib.description.size(), dib.band.data.get(),
                          static_cast<std::size_t>(available), target);
}

// Where the whole picture is converted at once: a run-length stream (it
// cannot be read from the middle), or bits already in memory.
DibStatus convertWhole(const std::uint8_t* description, std::size_t descriptionSize, const ByteSource& file,
                       std::uint64_t bitsOffset, RowSource& rows) {
    const std::int32_t width = readLe32s(description + 4);
    const std::int32_t height = readLe32s(description + 8);
    const std::uint64_t count = dibRows(height);
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(width) * 3;
    const std::uint32_t compression = readLe32(description + 16);
    const bool runLength = compression == kCompressionRle8 || compression == kCompressionRle4;

    // The stream is as long as the description's image size says (the
    // reader has cut that to what the file holds).
    std::uint64_t bitsSize = file.size - bitsOffset;
    const std::uint32_t sizeImage = readLe32(description + 20);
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

DibStatus renderDib(const std::uint8_t* description, std::size_t descriptionSize,
                    std::unique_ptr<ByteSource>& file, std::uint64_t bitsOffset, RowSource& rows) {
    if (descriptionSize < kInfoHeaderSize) return DibStatus::ConversionError;
    if (!isConvertibleDib(description, descriptionSize)) return DibStatus::ConversionError;
    const std::uint32_t compression = readLe32(description + 16);
    const bool runLength = compression == kCompressionRle8 || compression == kCompressionRle4;
    if (runLength || file->memory) return convertWhole(description, descriptionSize, *file, bitsOffset, rows);

    const std::int32_t width = readLe32s(description + 4);
    const std::int32_t height = readLe32s(description + 8);
    auto dib = std::make_unique<DibRows>();
    dib->description.assign(description, description + descriptionSize);
    dib->bitsOffset = bitsOffset;
    dib->stored = dibStoredRowBytes(readLe16(description + 14), static_cast<std::uint64_t>(width));
    dib->rowBytes = static_cast<std::uint64_t>(width) * 3;
    dib->rows = dibRows(height);
    dib->topDown = height < 0;
    dib->file = std::move(file);
    rows = rowsFrom<DibRows, readDibRows>(std::move(dib));
    rows.storedLastFirst = height < 0;
    return DibStatus::Ok;
}
