// The platform's own conversion of device-independent bitmaps into 24-bit
// sections (Windows' GDI; elsewhere there is none). Plain data in and out:
// a description in the platform's bitmap-info layout, the bits, and the
// section's memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum class GdiResult { Converted, OutOfMemory, Failed };

// A 24-bit section and the drawing context it is selected into: blue,
// green, red per pixel, rows padded to four bytes, in the source's row
// order. Released when it goes.
struct GdiSection {
    std::intptr_t context = 0;
    std::intptr_t bitmap = 0;
    void* target = nullptr;  // the section's description
    const std::uint8_t* bits = nullptr;
    std::size_t stride = 0;
    std::vector<std::uint8_t> memory;  // a section that is not the platform's (the tests' stand-in)

    GdiSection() = default;
    GdiSection(const GdiSection&) = delete;
    GdiSection& operator=(const GdiSection&) = delete;
    ~GdiSection();
};

// Whether the platform converts bitmaps itself.
bool platformConvertsBitmaps();

// Makes a section of `width` x |`height`| (a negative height: the rows top
// first) and converts the bitmap that `description` describes from `bits`
// into it, every row. A seam: the tests put a stand-in in.
extern GdiResult (*gdiConvert)(GdiSection& section, const std::uint8_t* description, const std::uint8_t* bits,
                               std::int32_t width, std::int32_t height);

// Converts `lines` rows into the section made before, from other bits. A
// seam, as gdiConvert.
extern bool (*gdiConvertAgain)(GdiSection& section, const std::uint8_t* description, const std::uint8_t* bits,
                               std::uint32_t lines);

// The whole conversion, the section's rows copied into `out`.
GdiResult convertWithPlatform(const std::uint8_t* description, const std::uint8_t* bits, std::vector<std::uint8_t>& out);
