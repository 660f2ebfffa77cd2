// Uncompressed TGA files: 24- and 32-bit true colour and 8-bit grey.
#pragma once

#include <cstdint>

#include "common/source_image.h"

// Reads the pixel bytes of the TGA file at `path` exactly as stored (blue,
// green, red and alpha per pixel, rows in file order). Width and height are
// set from the header as soon as it is read, also for a kind that is not
// supported; `format` (bytes per pixel) only on success. Returns a buffer
// without data when the file cannot be opened, is of an unsupported kind,
// is shorter than its pixels, or the pixels cannot be allocated.
PixelBuffer loadTga(const char* path, std::int32_t& width, std::int32_t& height,
                    std::int32_t& format);

// Bytes per pixel of an accepted image type and depth, else 0.
int tgaFormatOf(int imageType, int depth);
