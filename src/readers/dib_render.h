// Turning bitmap bits into the reader's packed 24-bit rows: the platform's
// bitmap conversion where there is one, our own conversion elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/source_image.h"
#include "platform/byte_source.h"

enum class DibStatus { Ok, OpenFailed, UnknownFormat, ConversionError, OutOfMemory };

// An uncompressed bitmap converted a band of rows at a time, as the writer
// asks for them: where its rows lie in its file.
struct DibBands {
    std::unique_ptr<ByteSource> file;
    std::vector<std::uint8_t> description;  // its height is set to each band's
    std::uint64_t bitsOffset = 0;
    std::uint64_t stored = 0;    // bytes of a stored row
    std::uint64_t rowBytes = 0;  // bytes of a delivered row
    std::uint64_t rows = 0;
    bool topDown = false;
};

// Sets up `bands` for the bitmap that `description` describes, taking
// `file` over.
void setUpDibBands(DibBands& bands, const std::uint8_t* description, std::size_t descriptionSize,
                   std::unique_ptr<ByteSource>& file, std::uint64_t bitsOffset);

// For the band of delivered rows from `first`: sets the description's
// height to the band's and returns the band's first stored row (rows are
// delivered bottom row first; a top-down bitmap stores them the other way).
std::uint64_t beginDibBand(DibBands& bands, std::uint64_t first, std::uint64_t count);

// Gives the rows of the bitmap that `description` describes (bitmap info
// layout, see readers/dib_convert.h), whose bits lie at `bitsOffset` of
// `file`: width x 3 bytes a row, red, green, blue per pixel, the bottom row
// first, no row padding. The width is positive and the height not 0 (the
// reader refuses other pictures); the bits offset lies inside the file and
// uncompressed bits are all there. Where the rows can be converted a band
// at a time as they are wanted, the row source takes the file over;
// otherwise the whole picture is converted now. Bits that the file no
// longer holds when they are read are a conversion error.
DibStatus renderDib(const std::uint8_t* description, std::size_t descriptionSize,
                    std::unique_ptr<ByteSource>& file, std::uint64_t bitsOffset, RowSource& rows);

// The two ways renderDib takes: our own conversion, and the platform's
// (which the tests also run through a stand-in on any platform).
DibStatus renderOwn(const std::uint8_t* description, std::size_t descriptionSize,
                    std::unique_ptr<ByteSource>& file, std::uint64_t bitsOffset, RowSource& rows);
DibStatus renderWithPlatform(const std::uint8_t* description, std::size_t descriptionSize,
                             std::unique_ptr<ByteSource>& file, std::uint64_t bitsOffset, RowSource& rows);
