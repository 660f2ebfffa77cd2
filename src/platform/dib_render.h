// Turning bitmap bits into the reader's packed 24-bit rows: the platform's
// bitmap conversion where there is one, our own conversion elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/source_image.h"
#include "platform/mapped_file.h"

enum class DibStatus { Ok, OpenFailed, UnknownFormat, ConversionError, OutOfMemory };

// Converts the bitmap that `description` describes (bitmap info layout,
// see dib_convert.h) from `bits`, of which `bitsSize` bytes lie inside the
// file, into `pixels`: width x |height| x 3 bytes, red, green, blue per
// pixel, the bottom row first, no row padding. The width is positive and
// the height not 0 (the reader refuses other pictures). `source` is the
// view that holds `bits`, if they come from a file (its bytes may be read
// from there).
DibStatus renderDib(const std::uint8_t* description, std::size_t descriptionSize,
                    const std::uint8_t* bits, std::size_t bitsSize, const MappedFile& source,
                    PixelBuffer& pixels);
