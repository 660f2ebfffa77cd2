// Turning bitmap bits into the reader's packed 24-bit rows: the platform's
// bitmap conversion where there is one, our own conversion elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/source_image.h"
#include "platform/byte_source.h"

enum class DibStatus { Ok, OpenFailed, UnknownFormat, ConversionError, OutOfMemory };

// A bitmap as the reader parsed it: its header's fields, read once, and
// what the conversions are handed, the description in the platform's
// bitmap-info layout (the info header, the bit-field masks when the
// compression is bit fields, then the colour table).
struct DibSource {
    std::vector<std::uint8_t> description;
    std::size_t bitsOffset = 0;  // from the start of the file
    // The header's fields, as the file has them (a core header's widened).
    std::uint32_t headerSize = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;  // negative: rows stored top first
    std::uint16_t bitCount = 0;
    std::uint32_t compression = 0;  // 0 none, 1 run-length 8, 2 run-length 4, 3 bit fields, ...
    std::uint32_t imageSize = 0;    // bytes of bits; of a run-length stream, what the file holds of it
    // The alpha's bits in a 16- or 32-bit pixel, from a 56-, 108- or 124-byte
    // header; 0 for none. A picture with alpha is delivered four bytes a
    // pixel (red, green, blue, alpha), by our own conversion.
    std::uint32_t alphaMask = 0;
    std::string problem;  // what is wrong with a file that is refused, in words
};

// An uncompressed bitmap converted a band of rows at a time, as the writer
// asks for them: where its rows lie in its file.
struct DibBands {
    std::unique_ptr<ByteSource> file;
    std::vector<std::uint8_t> description;  // its height is set to each band's
    std::uint64_t bitsOffset = 0;
    std::uint64_t stored = 0;    // bytes of a stored row
    std::uint64_t rowBytes = 0;  // bytes of a delivered row
    std::uint64_t rows = 0;
    std::int32_t width = 0;
    bool topDown = false;
    std::uint32_t alphaMask = 0;
};

// Sets up `bands` for the bitmap `source`, taking `file` over.
void setUpDibBands(DibBands& bands, const DibSource& source, std::unique_ptr<ByteSource>& file);

// For the band of delivered rows from `first`: sets the description's
// height to the band's and returns the band's first stored row (rows are
// delivered bottom row first; a top-down bitmap stores them the other way).
std::uint64_t beginDibBand(DibBands& bands, std::uint64_t first, std::uint64_t count);

// Gives the rows of the bitmap `source`, whose bits lie at its bits offset
// in `file`: width x 3 bytes a row, red, green, blue per pixel (x 4 with
// alpha after them, where the source has an alpha mask), the bottom row
// first, no row padding. The width is positive and the height not 0 (the
// reader refuses other pictures); the bits offset lies inside the file and
// uncompressed bits are all there. Where the rows can be converted a band
// at a time as they are wanted, the row source takes the file over;
// otherwise the whole picture is converted now. Bits that the file no
// longer holds when they are read are a conversion error.
DibStatus renderDib(const DibSource& source, std::unique_ptr<ByteSource>& file, RowSource& rows);

// The two ways renderDib takes: our own conversion, and the platform's
// (which the tests also run through a stand-in on any platform).
DibStatus renderOwn(const DibSource& source, std::unique_ptr<ByteSource>& file, RowSource& rows);
DibStatus renderWithPlatform(const DibSource& source, std::unique_ptr<ByteSource>& file, RowSource& rows);
