// Bringing a block of a file's bytes into memory as a pixel buffer.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/source_image.h"

// Returns the `size` bytes at `offset` of the open `file`, which holds
// them (the caller has checked its size), or a buffer without data when
// they cannot be read or the memory is not there.
PixelBuffer readFilePixels(std::FILE* file, std::uint64_t offset, std::uint64_t size);
