#include "readers/dib_render.h"

#include <cstring>
#include <vector>

#include "common/little_endian.h"
#include "platform/memory.h"
#include "readers/dib_convert.h"
#include "readers/spill_store.h"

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

// A run-length stream decoded a row at a time as the writer asks for rows
// in the stream's order (the bottom row first), each straight into the
// writer's band: a row's pixels are all drawn while it is asked for. Asked
// for in another order, every row is decoded once into a spill, and rows
// come from there.
struct RunLengthRows {
    std::unique_ptr<ByteSource> file;
    std::vector<std::uint8_t> description;
    std::uint64_t streamAt = 0, streamSize = 0;
    std::uint64_t rowBytes = 0, rows = 0;
    RunLengthDecoder decoder;
    PixelBuffer window;  // the stream's bytes from `windowAt`, `windowSize` of them
    std::uint64_t windowAt = 0;
    std::size_t windowSize = 0, windowUsed = 0;
    std::uint64_t nextRow = 0;
    SpillStore spill;
    bool spilled = false;
    std::string failure;
};

constexpr std::size_t kWindowBytes = 64u << 10;

bool restartRunLength(RunLengthRows& rle) {
    rle.nextRow = 0;
    rle.windowAt = 0;
    rle.windowSize = rle.windowUsed = 0;
    return startRunLength(rle.decoder, rle.description.data(), rle.description.size(), true);
}

// Decodes the next row (row `nextRow`) into `out`.
bool nextRunLengthRow(RunLengthRows& rle, std::uint8_t* out) {
    RunLengthDecoder& d = rle.decoder;
    // Pixels the stream does not draw are black; so are rows a move skipped
    // and rows after the stream's end.
    std::memset(out, 0, static_cast<std::size_t>(rle.rowBytes));
    ++rle.nextRow;
    if (d.ended || d.y >= rle.nextRow) return true;
    for (;;) {
        const bool last = rle.windowAt + rle.windowSize == rle.streamSize;
        std::size_t used = 0;
        const RunLengthStep step = decodeRunLength(d, rle.window.data.get() + rle.windowUsed,
                                                   rle.windowSize - rle.windowUsed, last, out, used);
        rle.windowUsed += used;
        if (step != RunLengthStep::NeedMore) return true;
        // The window moves on to the bytes not used yet.
        const std::uint64_t read = rle.windowAt + rle.windowUsed;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kWindowBytes, rle.streamSize - read));
        if (!readBytes(*rle.file, rle.streamAt + read, want, rle.window.data.get())) {
            rle.failure = "cut short within its pixels";
            return false;
        }
        rle.windowAt = read;
        rle.windowSize = want;
        rle.windowUsed = 0;
    }
}

bool spillRunLength(RunLengthRows& rle) {
    if (!startSpill(rle.spill, rle.rowBytes * rle.rows, rle.failure) || !restartRunLength(rle)) return false;
    PixelBuffer out = allocatePixels(rle.rowBytes);
    if (!hasPixels(out)) {
        rle.failure = "out of memory for a row";
        return false;
    }
    for (std::uint64_t y = 0; y < rle.rows; ++y)
        if (!nextRunLengthRow(rle, out.data.get()) ||
            !putSpill(rle.spill, y * rle.rowBytes, out.data.get(), static_cast<std::size_t>(rle.rowBytes), rle.failure))
            return false;
    rle.spilled = true;
    return true;
}

bool readRunLengthRows(RunLengthRows& rle, std::uint64_t first, std::uint64_t count, std::uint8_t* out) {
    if (!rle.spilled && first != rle.nextRow && !spillRunLength(rle)) return false;
    if (rle.spilled)
        return getSpill(rle.spill, first * rle.rowBytes, out, static_cast<std::size_t>(count * rle.rowBytes), rle.failure);
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!nextRunLengthRow(rle, out + i * rle.rowBytes)) {
            rle.nextRow = UINT64_MAX;  // its place is lost: start again next time
            return false;
        }
    }
    return true;
}

DibStatus streamRunLength(const DibSource& source, std::unique_ptr<ByteSource>& file, RowSource& rows) {
    auto rle = std::make_unique<RunLengthRows>();
    rle->description = source.description;
    rle->streamAt = source.bitsOffset;
    // The stream is as long as the description's image size says (the
    // reader has cut that to what the file holds).
    rle->streamSize = file->size - source.bitsOffset;
    if (source.imageSize != 0 && source.imageSize < rle->streamSize) rle->streamSize = source.imageSize;
    rle->rowBytes = static_cast<std::uint64_t>(source.width) * 3;
    rle->rows = dibRows(source.height);
    rle->window = allocatePixels(kWindowBytes);
    if (!hasPixels(rle->window)) return DibStatus::OutOfMemory;
    if (!restartRunLength(*rle)) return DibStatus::ConversionError;
    rle->file = std::move(file);
    const std::string* failure = &rle->failure;
    rows = rowsFrom<RunLengthRows, readRunLengthRows>(std::move(rle));
    rows.failure = failure;
    return DibStatus::Ok;
}

// Where the whole picture is converted at once: bits in memory that do not
// stay as long as the rows (a run-length stream's too).
DibStatus convertWhole(const DibSource& source, const ByteSource& file, RowSource& rows) {
    const std::uint8_t* description = source.description.data();
    const std::size_t descriptionSize = source.description.size();
    const std::uint64_t bitsOffset = source.bitsOffset;
    const std::int32_t width = source.width;
    const std::int32_t height = source.height;
    const std::uint64_t count = dibRows(height);
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(width) * (source.alphaMask ? 4 : 3);
    const bool runLength = isRunLength(source.compression);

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
    const bool runLength = isRunLength(source.compression);
    // Bits in memory that go before the rows are read are converted now.
    if (file->memory && !file->lasting) return convertWhole(source, *file, rows);
    if (runLength) return streamRunLength(source, file, rows);

    auto dib = std::make_unique<DibRows>();
    setUpDibBands(dib->bands, source, file);
    const bool topDown = dib->bands.topDown;
    rows = rowsFrom<DibRows, readDibRows>(std::move(dib));
    rows.storedLastFirst = topDown;
    return DibStatus::Ok;
}
