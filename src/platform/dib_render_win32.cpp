#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/little_endian.h"
#include "readers/dib_convert.h"
#include "platform/dib_render.h"
#include "platform/gdi_convert.h"

namespace {

// The graphics objects of one conversion, released in the order the
// reader releases them: the context, the bitmap, the target description.
struct GdiConversion {
    HDC context = nullptr;
    HBITMAP bitmap = nullptr;
    BITMAPINFO* target = nullptr;
    const std::uint8_t* bits = nullptr;  // the section's memory
    std::size_t stride = 0;

    ~GdiConversion() {
        if (context) DeleteDC(context);
        if (bitmap) DeleteObject(bitmap);
        if (target) LocalFree(target);
    }
};

DibStatus convert(const std::uint8_t* description, const std::uint8_t* bits, GdiConversion& gdi) {
    const std::int32_t width = readLe32s(description + 4);
    const std::int32_t height = readLe32s(description + 8);

    gdi.context = CreateCompatibleDC(nullptr);
    if (!gdi.context) return DibStatus::OutOfMemory;

    gdi.target = static_cast<BITMAPINFO*>(LocalAlloc(LPTR, sizeof(BITMAPINFOHEADER)));
    if (!gdi.target) return DibStatus::OutOfMemory;
    BITMAPINFOHEADER& header = gdi.target->bmiHeader;
    header.biSize = sizeof(BITMAPINFOHEADER);
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = 24;
    header.biCompression = BI_RGB;
    header.biSizeImage = static_cast<DWORD>(dibRows(height) * static_cast<std::uint64_t>(width) * 3);

    void* sectionBits = nullptr;
    gdi.bitmap = CreateDIBSection(gdi.context, gdi.target, DIB_RGB_COLORS, &sectionBits, nullptr, 0);
    if (!gdi.bitmap || !sectionBits) return DibStatus::OutOfMemory;
    const HGDIOBJ previous = SelectObject(gdi.context, gdi.bitmap);
    if (!previous || previous == HGDI_ERROR) return DibStatus::OutOfMemory;

    // A top-down source is converted over all its rows, not over a
    // negative count.
    const UINT lines = static_cast<UINT>(dibRows(height));
    if (SetDIBits(gdi.context, gdi.bitmap, 0, lines, bits, reinterpret_cast<const BITMAPINFO*>(description),
                  DIB_RGB_COLORS) == 0)
        return DibStatus::ConversionError;
    GdiFlush();
    gdi.bits = static_cast<const std::uint8_t*>(sectionBits);
    gdi.stride = (static_cast<std::size_t>(width) * 3 + 3) & ~static_cast<std::size_t>(3);
    return DibStatus::Ok;
}

// The platform converts a band into a section of the band's size.
struct GdiRows {
    DibBands bands;  // in a mapped file: the bits are in memory
    std::unique_ptr<GdiConversion> gdi;  // for bands of `sectionRows` rows
    std::uint64_t sectionRows = 0;
};

bool readGdiRows(GdiRows& dib, std::uint64_t first, std::uint64_t count, std::uint8_t* out) {
    if (count == 0) return true;
    DibBands& b = dib.bands;
    const std::uint8_t* bits = b.file->memory + b.bitsOffset + beginDibBand(b, first, count) * b.stored;
    // A band of another height (the last one) gets a section of its own.
    if (!dib.gdi || dib.sectionRows != count) {
        dib.gdi = std::make_unique<GdiConversion>();
        dib.sectionRows = count;
        if (convert(b.description.data(), bits, *dib.gdi) != DibStatus::Ok) return false;
    } else {
        if (SetDIBits(dib.gdi->context, dib.gdi->bitmap, 0, static_cast<UINT>(count), bits,
                      reinterpret_cast<const BITMAPINFO*>(b.description.data()), DIB_RGB_COLORS) == 0)
            return false;
        GdiFlush();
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

DibStatus convertWithPlatform(const std::uint8_t* description, const std::uint8_t* bits,
                              std::vector<std::uint8_t>& section) {
    GdiConversion gdi;
    const DibStatus status = convert(description, bits, gdi);
    if (status != DibStatus::Ok) return status;
    const std::size_t bytes = gdi.stride * static_cast<std::size_t>(dibRows(readLe32s(description + 8)));
    section.assign(gdi.bits, gdi.bits + bytes);
    return DibStatus::Ok;
}

DibStatus renderDib(const std::uint8_t* description, std::size_t descriptionSize, std::unique_ptr<ByteSource>& file,
                    std::uint64_t bitsOffset, RowSource& rows) {
    // Files are mapped here, so the bits are in memory whatever their source.
    if (!file->memory) return DibStatus::ConversionError;
    const std::uint8_t* bits = file->memory + bitsOffset;
    const std::int32_t width = readLe32s(description + 4);
    const std::int32_t height = readLe32s(description + 8);
    const std::uint32_t compression = readLe32(description + 16);
    if ((compression == kCompressionNone || compression == kCompressionBitFields) && file->mapping != -1) {
        // A mapped file's bits are converted a band at a time when the
        // writer asks (bits that a caller holds in memory, whole): measured
        // under Wine, twice as fast as converting the whole picture at
        // 8192 x 8192, in a third of the memory. Whether the platform takes
        // the description at all is asked now, on one row.
        auto dib = std::make_unique<GdiRows>();
        setUpDibBands(dib->bands, description, descriptionSize, file, bitsOffset);
        std::vector<std::uint8_t> probe(static_cast<std::size_t>(dib->bands.rowBytes));
        if (!readGdiRows(*dib, 0, 1, probe.data())) return DibStatus::ConversionError;
        rows = rowsFrom<GdiRows, readGdiRows>(std::move(dib));
        rows.storedLastFirst = height < 0;
        return DibStatus::Ok;
    }
    GdiConversion gdi;
    const DibStatus status = convert(description, bits, gdi);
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
