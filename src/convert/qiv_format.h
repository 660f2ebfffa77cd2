// The QIV file: a 16-byte header, then four bytes per pixel.
//
//   offset 0   "QIV"
//   offset 3   width * height * 4, low 32 bits, little-endian
//   offset 7   width, signed 32-bit little-endian
//   offset 11  height, signed 32-bit little-endian
//   offset 15  0
//   offset 16  pixels, four bytes each (three colour bytes, then alpha), the
//              picture's top row first, no row alignment; qivconv keeps a
//              TGA stored top row first as stored, so that its result holds
//              the bottom row first
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t kQivMagicSize = 3;
constexpr std::size_t kQivHeaderSize = 16;
constexpr char kQivMagic[kQivMagicSize + 1] = "QIV";

// The length of the result of a picture of `width` x `height`: its header,
// and four bytes a pixel (none where either is not positive).
inline std::uint64_t qivFileSize(std::int32_t width, std::int32_t height) {
    return kQivHeaderSize + (width > 0 && height > 0 ? std::uint64_t(width) * std::uint64_t(height) * 4 : 0);
}

// Fills bytes 3 to 15 of the header (the magic is written on its own).
void encodeQivHeaderFields(std::uint8_t* out, std::int32_t width, std::int32_t height);

// The header's fields as a file has them, parsed once from its first
// kQivHeaderSize bytes.
struct QivHeader {
    bool magic = false;        // it begins with "QIV"
    std::uint32_t length = 0;  // the length field
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint8_t last = 0;     // byte 15
    // The pixels width and height announce; 0 where either is not positive.
    std::uint64_t pixels() const {
        return width > 0 && height > 0 ? std::uint64_t(width) * std::uint64_t(height) : 0;
    }
};
QivHeader decodeQivHeader(const std::uint8_t* bytes);

// Writes `count` output pixels starting at source pixel `first`: three
// colour bytes from the picture (its grey byte three times for format 1)
// and an alpha byte from the first byte of the mask pixel, the picture's
// fourth byte, or 255. `mask` may be null; formats are 1, 3 or 4.
void interleavePixels(std::uint8_t* out, const std::uint8_t* picture, int pictureFormat,
                      const std::uint8_t* mask, int maskFormat, std::size_t first,
                      std::size_t count);

// Swaps the first and third byte of `count` four-byte pixels: blue, green,
// red, alpha to red, green, blue, alpha, and back.
void swapFirstAndThird(std::uint8_t* pixels, std::size_t count);
