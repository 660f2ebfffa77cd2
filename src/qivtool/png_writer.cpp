/*
 * Turns RGBA pixels into a PNG file in memory: the stb_image_write code is compiled here as static
 * functions, and it hands the bytes it makes to a callback that adds them to the caller's string.
 */
#include "qivtool/png_writer.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wcast-qual"
#endif
#include <stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace {

void append(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

bool encodePng(const std::uint8_t* rgba, int width, int height, std::string& png) {
    png.clear();
    // Rows lie packed, width * 4 bytes from one to the next.
    return stbi_write_png_to_func(append, &png, width, height, 4, rgba, width * 4) != 0 && !png.empty();
}
