// The 18-byte TGA header, parsed once into a record; and written from one,
// for whatever makes TGA files (the tests, the fuzzers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr std::size_t kTgaHeaderSize = 18;

struct TgaHeader {
    std::uint8_t idLength = 0;       // bytes of identification after the header
    std::uint8_t colourMapType = 0;  // 1: a colour map follows the identification
    std::uint8_t imageType = 0;      // 1, 2, 3 (colour-mapped, true-colour, grey), +8 run-length
    std::uint16_t mapFirst = 0;
    std::uint16_t mapLength = 0;     // entries in the colour map
    std::uint8_t mapEntryBits = 0;   // bits per entry, stored in whole bytes
    std::uint16_t xOrigin = 0;
    std::uint16_t yOrigin = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint8_t depth = 0;          // bits per pixel
    std::uint8_t descriptor = 0;     // alpha bits; bit 5: rows stored top first
};

// Parses the first 18 bytes of `bytes`; false when there are fewer.
bool parseTgaHeader(const std::uint8_t* bytes, std::size_t size, TgaHeader& header);

// The 18 header bytes for `header`.
std::string encodeTgaHeader(const TgaHeader& header);

// Where the pixel data begins: behind the header, the identification and
// the colour map.
std::uint64_t tgaPixelOffset(const TgaHeader& header);

// Whether the pixels are run-length encoded (image types 9, 10, 11).
inline bool tgaIsRunLength(const TgaHeader& header) { return header.imageType >= 9 && header.imageType <= 11; }

// How a kind's pixels are stored and what they give. Colour-mapped
// pixels hold indices into the map; 15- and 16-bit pixels hold five bits a
// channel (and, at 16 bits, an attribute bit). Either gives what the same
// picture stored as 24 bits gives, or 32 bits where the map's entries are
// 32 bits or a 16-bit pixel's attribute bit is alpha, or 8-bit grey where
// the map's entries are 8-bit greys. 16-bit grey pixels hold a grey and an
// alpha byte, and give what 32 bits give; 1-bit grey pixels, eight to a
// byte from the high bit, each row starting on a byte, give what 8-bit grey
// gives (0 and 255).
enum class TgaPixels { AsStored, Mapped, FiveBits, GreyAlpha, OneBit };
struct TgaLayout {
    int format = 0;       // bytes per pixel as delivered: 1 grey, 3 colour, 4 with alpha; 0 not read
    int storedBytes = 0;  // bytes per pixel in the file (1 for 1-bit pixels: see tgaStoredRowBytes)
    TgaPixels pixels = TgaPixels::AsStored;
    // Five-bit pixels: bit 15 (of a pixel or a map entry) is alpha.
    bool alphaBit = false;
};

// Bytes a row of `width` pixels takes in the file.
inline std::uint64_t tgaStoredRowBytes(const TgaLayout& layout, std::uint64_t width) {
    return layout.pixels == TgaPixels::OneBit ? (width + 7) / 8 : width * static_cast<std::uint64_t>(layout.storedBytes);
}

// The kinds the eight-argument tool reads: true-colour of 24 or 32 bits
// and grey of 8 bits, stored plainly (or run-length encoded, read where
// asked for); their pixels are delivered as stored.
TgaLayout tgaPlainLayout(const TgaHeader& header);

// Those, and colour-mapped pictures (8- or 16-bit indices into a map of
// 8-, 15-, 16-, 24- or 32-bit entries), 15- and 16-bit true colour, 16-bit
// grey with alpha, and 1-bit grey stored plainly.
TgaLayout tgaLayout(const TgaHeader& header);

// What the header says the file is, in words: "uncompressed true-colour,
// 24 bits", "run-length colour-mapped, 8 bits", ...
std::string tgaKindText(const TgaHeader& header);

// Whether the header's fields are a TGA's and agree with each other (a
// colour map where the type needs one, a depth the type has) and with
// `fileSize`: Whole when they agree and the file can hold the pixels they
// announce; Short when the file cannot, or the fields disagree (a damaged
// TGA); No, with `whyNot`, when a field holds what no TGA has. A TGA has
// no signature: this is what tells one from any other bytes.
enum class TgaAgreement { No, Short, Whole };
TgaAgreement tgaHeaderAgrees(const TgaHeader& header, std::uint64_t fileSize, std::string* whyNot = nullptr);
