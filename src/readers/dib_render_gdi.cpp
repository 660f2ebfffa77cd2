#include "readers/dib_render.h"

#include <memory>
#include <vector>

#include "common/little_endian.h"
#include "platform/gdi_convert.h"
#include "readers/dib_convert.h"

namespace {

DibStatus statusOf(GdiResult result) {
    switch (result) {
        case GdiResult::Converted: return DibStatus::Ok;
        case GdiResult::OutOfMemory: return DibStatus::OutOfMemory;
        case GdiResult::Failed: break;
    }
    return DibStatus::ConversionError;
}

DibStatus convert(const std::uint8_t* description, const std::uint8_t* bits, std::int32_t width, std::int32_t height,
                  GdiSection& section) {
    return statusOf(gdiConvert(section, description, bits, width, height));
}

// The platform converts a band into a section of the band's size.
struct GdiRows {
    DibBands bands;  // in a mapped file: the bits are in memory
    std::unique_ptr<GdiSection> gdi;  // for bands of `sectionRows` rows
    std::uint64_t sectionRows = 0;
};

bool readGdiRows(GdiRows& dib, std::uint64_t first, std::uint64_t count, std::uint8_t* out) {
    if (count == 0) return true;
    DibBands& b = dib.bands;
    const std::uint8_t* bits = b.file->memory + b.bitsOffset + beginDibBand(b, first, count) * b.stored;
    // A band of another height (the last one) gets a section of its own.
    if (!dib.gdi || dib.sectionRows != count) {
        dib.gdi = std::make_unique<GdiSection>();
        dib.sectionRows = count;
        const std::int32_t lines = static_cast<std::int32_t>(count);
        if (convert(b.description.data(), bits, b.width, b.topDown ? -lines : lines, *dib.gdi) != DibStatus::Ok)
            return false;
    } else if (!gdiConvertAgain(*dib.gdi, b.description.data(), bits, static_cast<std::uint32_t>(count))) {
        return false;
    }
    // Red, green, blue from the section's blue, green, red; the bottom row
    // first, whichever way the section's rows run.
    const std::size_t pixels = static_cast<std::size_t>(b.rowBytes / 3);
    for (std::uint64_t row = 0; row < count; ++row) {
        const std::uint64_t from = b.topDown ? count - 1 - row : row;
        swapRedAndBlue(out + row * b.rowBytes, dib.gdi->bits + from * dib.gdi->stride, pixels);
    }
    return true;
}

}  // namespace

DibStatus renderWithPlatform(const DibSource& source, std::unique_ptr<ByteSource>& file, RowSource& rows) {
    // Files are mapped where the platform converts, so the bits are in
    // memory whatever their source.
    if (!file->memory) return DibStatus::ConversionError;
    const std::uint8_t* description = source.description.data();
    const std::uint8_t* bits = file->memory + source.bitsOffset;
    const std::int32_t width = source.width;
    const std::int32_t height = source.height;
    if ((source.compression == kCompressionNone || source.compression == kCompressionBitFields) && file->lasting) {
        // Uncompressed bits that stay (a mapped file) are converted a band at
        // a time when the writer asks: measured under Wine, twice as fast as
        // converting the whole picture at 8192 x 8192, in a third of the
        // memory. Whether the platform takes the description at all is asked
        // now, on one row.
        auto dib = std::make_unique<GdiRows>();
        setUpDibBands(dib->bands, source, file);
        std::vector<std::uint8_t> probe(static_cast<std::size_t>(dib->bands.rowBytes));
        if (!readGdiRows(*dib, 0, 1, probe.data())) return DibStatus::ConversionError;
        rows = rowsFrom<GdiRows, readGdiRows>(std::move(dib));
        rows.storedLastFirst = height < 0;
        return DibStatus::Ok;
    }
    GdiSection gdi;
    const DibStatus status = convert(description, bits, width, height, gdi);
    if (status != DibStatus::Ok) return status;

    const std::uint64_t count = dibRows(height);
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;
    PixelBuffer pixels = allocatePixels(count * rowBytes);
    if (!hasPixels(pixels)) return DibStatus::OutOfMemory;
    // Red, green, blue from the section's blue, green, red; the bottom row
    // first, whichever way the section's rows run.
    for (std::uint64_t row = 0; row < count; ++row) {
        const std::uint64_t from = height > 0 ? row : count - 1 - row;
        swapRedAndBlue(pixels.data.get() + row * rowBytes, gdi.bits + from * gdi.stride,
                       static_cast<std::size_t>(width));
    }
    rows = RowSource{};
    rows.pixels = std::move(pixels);
    return DibStatus::Ok;
}
