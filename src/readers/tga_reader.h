// TGA files: 24- and 32-bit true colour and 8-bit grey, uncompressed; and,
// where asked for, run-length encoded, colour-mapped and 15/16-bit ones.
#pragma once

#include <memory>
#include <string>

#include "common/pixel_limit.h"
#include "common/source_image.h"
#include "platform/byte_source.h"

// The kinds the eight-argument tool reads (uncompressed 24- and 32-bit
// true colour and 8-bit grey), or all that qivtool reads.
enum class TgaKinds { Plain, All };

// Reads the TGA file that `file` holds (an open file, or bytes in memory)
// and checks that it holds every pixel its header announces; the pixels
// themselves are read later, a band of rows at a time, as stored (blue,
// green, red and alpha per pixel, rows in file order; indices and 15/16-bit
// pixels expanded to what 24 or 32 bits would hold), and the rows take the
// file over. Width and height are set from the header as soon as it is
// read, also for a kind that is not read; `format` (bytes per pixel) and
// the rows only on success. On failure `why`, where given, says why in
// words.
bool readTga(std::unique_ptr<ByteSource> file, SourceImage& image, std::string* why = nullptr,
             TgaKinds kinds = TgaKinds::Plain, const PixelLimit& limit = {});

// Opens the TGA file at `path` and reads it as readTga does.
bool loadTga(const char* path, SourceImage& image, std::string* why = nullptr, TgaKinds kinds = TgaKinds::Plain,
             const PixelLimit& limit = {});
