// Uncompressed TGA files: 24- and 32-bit true colour and 8-bit grey.
#pragma once

#include <cstdint>

#include "common/source_image.h"

// Opens the TGA file at `path` and checks that it holds every pixel byte
// its header announces; the pixels themselves are read later, a band of
// rows at a time, exactly as stored (blue, green, red and alpha per pixel,
// rows in file order). Width and height are set from the header as soon as
// it is read, also for a kind that is not supported; `format` (bytes per
// pixel) and the rows only on success. Returns false when the file cannot
// be opened, is of an unsupported kind or is shorter than its pixels.
bool loadTga(const char* path, SourceImage& image);

// Bytes per pixel of an accepted image type and depth, else 0.
int tgaFormatOf(int imageType, int depth);
