/*
 * Picks the conversion that renders a bitmap and does the row arithmetic for converting one in
 * bands; setUpDibBands must fill the band state before beginDibBand rewrites its description for
 * each band.
 */
#include "readers/dib_render.h"

#include "common/little_endian.h"
#include "platform/gdi_convert.h"
#include "readers/dib_convert.h"

void setUpDibBands(DibBands& bands, const DibSource& source, std::unique_ptr<ByteSource>& file) {
    // A copy, so the heights written for each band leave the source's own description unchanged.
    bands.description = source.description;
    bands.bitsOffset = source.bitsOffset;
    // Stored rows carry padding and delivered ones do not: 5 pixels of 24 bits take 16 bytes
    // stored, 15 delivered.
    bands.stored = dibStoredRowBytes(source.bitCount, static_cast<std::uint64_t>(source.width));
    bands.alphaMask = source.alphaMask;
    bands.rowBytes = static_cast<std::uint64_t>(source.width) * (source.alphaMask ? 4 : 3);
    bands.rows = dibRows(source.height);
    bands.width = source.width;
    bands.topDown = source.height < 0;
    bands.file = std::move(file);
}

std::uint64_t beginDibBand(DibBands& bands, std::uint64_t first, std::uint64_t count) {
    const std::int32_t height = static_cast<std::int32_t>(count);
    writeLe32(bands.description.data() + 8, static_cast<std::uint32_t>(bands.topDown ? -height : height));
    // Top-down with 10 rows, first 0 and count 4 gives stored row 6; first + count must not exceed
    // rows, or the unsigned subtraction wraps.
    return bands.topDown ? bands.rows - first - count : first;
}

DibStatus renderDib(const DibSource& source, std::unique_ptr<ByteSource>& file, RowSource& rows) {
    // The platform's conversion knows no alpha, and takes a run-length
    // stream only whole: our own, which gives the same rows, decodes it a
    // row at a time.
    const bool runLength = isRunLength(source.compression);
    return platformConvertsBitmaps() && source.alphaMask == 0 && !runLength ? renderWithPlatform(source, file, rows)
                                                                            : renderOwn(source, file, rows);
}
