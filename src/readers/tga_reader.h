// TGA files: 24- and 32-bit true colour and 8-bit grey, uncompressed (and,
// where asked for, run-length encoded).
#pragma once

#include <memory>
#include <string>

#include "common/source_image.h"
#include "platform/byte_source.h"

// Reads the TGA file that `file` holds (an open file, or bytes in memory)
// and checks that it holds every pixel its header announces; the pixels
// themselves are read later, a band of rows at a time, exactly as stored
// (blue, green, red and alpha per pixel, rows in file order), and the rows
// take the file over. Width and height are set from the header as soon as
// it is read, also for a kind that is not read; `format` (bytes per pixel)
// and the rows only on success. Run-length pictures are read only with
// `runLength` (the eight-argument tool refuses them). On failure `why`,
// where given, says why in words.
bool readTga(std::unique_ptr<ByteSource> file, SourceImage& image, std::string* why = nullptr,
             bool runLength = false);

// Opens the TGA file at `path` and reads it as readTga does.
bool loadTga(const char* path, SourceImage& image, std::string* why = nullptr, bool runLength = false);
