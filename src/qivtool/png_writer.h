// PNG encoding of RGBA pixels, through stb_image_write.
#pragma once

#include <cstdint>
#include <string>

// Encodes `width` x `height` pixels of red, green, blue and alpha, the top
// row first, as a PNG file's bytes.
bool encodePng(const std::uint8_t* rgba, int width, int height, std::string& png);
