// Turning bitmap bits into the reader's packed 24-bit rows: the platform's
// bitmap conversion where there is one, our own conversion elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/source_image.h"
#include "platform/byte_source.h"

enum class DibStatus { Ok, OpenFailed, UnknownFormat, ConversionError, OutOfMemory };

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
