// The platform's own bitmap conversion (Windows only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/dib_render.h"

// Converts the bitmap that `description` describes from `bits` with the
// platform's graphics service into a 24-bit section: blue, green, red per
// pixel, rows padded to four bytes, in the source's row order.
DibStatus convertWithPlatform(const std::uint8_t* description, const std::uint8_t* bits,
                              std::vector<std::uint8_t>& section);
