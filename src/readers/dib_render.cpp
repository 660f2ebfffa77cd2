#include "readers/dib_render.h"

#include "common/little_endian.h"
#include "platform/gdi_convert.h"
#include "readers/dib_convert.h"

void setUpDibBands(DibBands& bands, const std::uint8_t* description, std::size_t descriptionSize,
                   std::unique_ptr<ByteSource>& file, std::uint64_t bitsOffset) {
    const std::int32_t width = readLe32s(description + 4);
    const std::int32_t height = readLe32s(description + 8);
    bands.description.assign(description, description + descriptionSize);
    bands.bitsOffset = bitsOffset;
    bands.stored = dibStoredRowBytes(readLe16(description + 14), static_cast<std::uint64_t>(width));
    bands.rowBytes = static_cast<std::uint64_t>(width) * 3;
    bands.rows = dibRows(height);
    bands.topDown = height < 0;
    bands.file = std::move(file);
}

std::uint64_t beginDibBand(DibBands& bands, std::uint64_t first, std::uint64_t count) {
    const std::int32_t height = static_cast<std::int32_t>(count);
    writeLe32(bands.description.data() + 8, static_cast<std::uint32_t>(bands.topDown ? -height : height));
    return bands.topDown ? bands.rows - first - count : first;
}

DibStatus renderDib(const std::uint8_t* description, std::size_t descriptionSize, std::unique_ptr<ByteSource>& file,
                    std::uint64_t bitsOffset, RowSource& rows) {
    return platformConvertsBitmaps() ? renderWithPlatform(description, descriptionSize, file, bitsOffset, rows)
                                     : renderOwn(description, descriptionSize, file, bitsOffset, rows);
}
