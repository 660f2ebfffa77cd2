// Turning bitmap bits into the reader's packed 24-bit rows: the platform's
// bitmap conversion where there is one, our own conversion elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/source_image.h"
#include "platform/byte_source.h"

enum class DibStatus { Ok, OpenFailed, UnknownFormat, ConversionError, OutOfMemory };

// Converts the bitmap that `description` describes (bitmap info layout,
// see readers/dib_convert.h) from the bits at `bitsOffset` of `file` into
// `pixels`: width x |height| x 3 bytes, red, green, blue per pixel, the
// bottom row first, no row padding. The width is positive and the height
// not 0 (the reader refuses other pictures); the bits offset lies inside
// the file. Bits that the file no longer holds when they are read are a
// conversion error.
DibStatus renderDib(const std::uint8_t* description, std::size_t descriptionSize, const ByteSource& file,
                    std::uint64_t bitsOffset, PixelBuffer& pixels);
