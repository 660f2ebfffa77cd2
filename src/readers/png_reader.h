// PNG files: every colour type and depth, with or without transparency,
// interlaced or not, through zlib's inflate.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/pixel_limit.h"
#include "common/source_image.h"
#include "platform/byte_source.h"

// The header (IHDR), parsed once into a record, and what the chunks before
// the pixels add to it.
struct PngHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t depth = 0;       // bits a sample (of an index, in a palette picture)
    std::uint8_t colourType = 0;  // 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGB and alpha
    std::uint8_t interlace = 0;   // 0 none, 1 Adam7
    bool transparency = false;    // a tRNS chunk: a transparent colour, or the palette's alphas
    std::uint32_t paletteEntries = 0;
};

// Bytes a pixel as delivered: 4 (blue, green, red, alpha) for a picture
// with any alpha, 1 for grey without, else 3 (blue, green, red): what the
// same picture stored as an uncompressed TGA holds.
int pngPixelFormat(const PngHeader& header);

// What the header says, in words: "RGB with alpha, 8 bits a sample,
// interlaced".
std::string pngKindText(const PngHeader& header);

// Reads the signature and the chunks up to the pixels, and checks them
// (sizes, depths, checksums). On failure `why`, where given, says why;
// `header` holds what was read by then.
bool readPngHeader(const ByteSource& file, PngHeader& header, std::string* why = nullptr);

// Reads the PNG that `file` holds. Its rows come top row first, as in
// pngPixelFormat: 16-bit samples give their high byte, fewer than 8 bits
// are scaled to 0-255 (a palette's indices are not), and a tRNS chunk
// gives the alpha (0 for the transparent colour, else 255; a palette's
// alphas); gamma and colour profiles are not applied. A picture that is
// not interlaced is decoded as its rows are asked for, in order, so memory
// stays the same at any size (rows asked for out of order decode the whole
// picture once); an interlaced one is decoded whole now. Damage found only
// while rows are read fails that read, and the rows' `failure` says why.
// The rows take the file over. A picture beyond `limit` is refused before
// anything is allocated.
bool readPng(std::unique_ptr<ByteSource> file, SourceImage& image, std::string* why = nullptr,
             const PixelLimit& limit = {});
