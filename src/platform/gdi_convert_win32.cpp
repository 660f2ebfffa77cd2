/*
 * Has GDI convert a bitmap into a 24-bit section whose memory is then read directly.
 * convertWithPlatform takes the size from the description and calls through gdiConvert, which
 * fills the section and hands the rows to convertAgain. The section owns each resource from the
 * moment it is stored there, so an early return leaks nothing. The copy into `out` has to come
 * before the section goes.
 */
#include "platform/gdi_convert.h"

#include <windows.h>

#include <cstring>

namespace {

HDC contextOf(const GdiSection& s) { return reinterpret_cast<HDC>(s.context); }
HBITMAP bitmapOf(const GdiSection& s) { return reinterpret_cast<HBITMAP>(s.bitmap); }

// Widened to 64 bits before negating, since the lowest 32-bit height has no positive counterpart:
// -2147483648 gives 2147483648 rows.
std::uint32_t rowsOf(std::int32_t height) {
    return height < 0 ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(height)) : static_cast<std::uint32_t>(height);
}

bool convertAgain(GdiSection& section, const std::uint8_t* description, const std::uint8_t* bits,
                  std::uint32_t lines) {
    if (SetDIBits(contextOf(section), bitmapOf(section), 0, lines, bits,
                  reinterpret_cast<const BITMAPINFO*>(description), DIB_RGB_COLORS) == 0)
        return false;
    // GDI may batch its calls; the flush makes sure the pixels are in the section's memory before
    // they are read through `bits`.
    GdiFlush();
    return true;
}

GdiResult convert(GdiSection& section, const std::uint8_t* description, const std::uint8_t* bits,
                  std::int32_t width, std::int32_t height) {
    HDC context = CreateCompatibleDC(nullptr);
    if (!context) return GdiResult::OutOfMemory;
    section.context = reinterpret_cast<std::intptr_t>(context);

    // LPTR zeroes the memory, so the header fields not set below are 0.
    auto* target = static_cast<BITMAPINFO*>(LocalAlloc(LPTR, sizeof(BITMAPINFOHEADER)));
    if (!target) return GdiResult::OutOfMemory;
    section.target = target;
    BITMAPINFOHEADER& header = target->bmiHeader;
    header.biSize = sizeof(BITMAPINFOHEADER);
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = 24;
    header.biCompression = BI_RGB;
    header.biSizeImage = static_cast<DWORD>(static_cast<std::uint64_t>(rowsOf(height)) * static_cast<std::uint64_t>(width) * 3);

    void* sectionBits = nullptr;
    HBITMAP bitmap = CreateDIBSection(context, target, DIB_RGB_COLORS, &sectionBits, nullptr, 0);
    if (!bitmap || !sectionBits) return GdiResult::OutOfMemory;
    section.bitmap = reinterpret_cast<std::intptr_t>(bitmap);
    const HGDIOBJ previous = SelectObject(context, bitmap);
    if (!previous || previous == HGDI_ERROR) return GdiResult::OutOfMemory;

    section.bits = static_cast<const std::uint8_t*>(sectionBits);
    // Rounds a row up to a multiple of four bytes: width 5 gives 15 bytes, (15 + 3) & ~3 = 16.
    section.stride = (static_cast<std::size_t>(width) * 3 + 3) & ~static_cast<std::size_t>(3);
    // A top-down source is converted over all its rows, not over a
    // negative count.
    return convertAgain(section, description, bits, rowsOf(height)) ? GdiResult::Converted : GdiResult::Failed;
}

}  // namespace

// Released in the order the reader has always released them: the context,
// the bitmap, the target description.
GdiSection::~GdiSection() {
    // The context goes first because a bitmap still selected into one cannot be deleted. Members
    // never filled in are skipped, which is what a conversion that stopped halfway relies on.
    if (context) DeleteDC(contextOf(*this));
    if (bitmap) DeleteObject(bitmapOf(*this));
    if (target) LocalFree(target);
}

bool platformConvertsBitmaps() { return true; }

GdiResult (*gdiConvert)(GdiSection&, const std::uint8_t*, const std::uint8_t*, std::int32_t, std::int32_t) = convert;
bool (*gdiConvertAgain)(GdiSection&, const std::uint8_t*, const std::uint8_t*, std::uint32_t) = convertAgain;

GdiResult convertWithPlatform(const std::uint8_t* description, const std::uint8_t* bits, std::vector<std::uint8_t>& out) {
    std::int32_t width, height;
    // Width and height lie at bytes 4 and 8 of a BITMAPINFOHEADER, so at least 12 bytes must be
    // readable; memcpy allows for an unaligned description.
    std::memcpy(&width, description + 4, 4);
    std::memcpy(&height, description + 8, 4);
    GdiSection section;
    const GdiResult result = gdiConvert(section, description, bits, width, height);
    if (result != GdiResult::Converted) return result;
    // Padding is copied too: width 5 and height -2 give 16 * 2 = 32 bytes.
    out.assign(section.bits, section.bits + section.stride * rowsOf(height));
    return GdiResult::Converted;
}
