#include "readers/tga_reader.h"

#include <cstdio>
#include <memory>

#include "common/little_endian.h"
#include "platform/file_pixels.h"
#include "platform/input_file.h"

namespace {

constexpr std::uint64_t kHeaderSize = 18;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

int tgaFormatOf(int imageType, int depth) {
    if (imageType == 2 && depth == 24) return 3;
    if (imageType == 2 && depth == 32) return 4;
    if (imageType == 3 && depth == 8) return 1;
    return 0;
}

PixelBuffer loadTga(const char* path, std::int32_t& width, std::int32_t& height,
                    std::int32_t& format) {
    width = 0;
    height = 0;
    std::unique_ptr<std::FILE, FileCloser> file(openInputFile(path, "rb"));
    if (!file) return {};

    std::uint8_t header[kHeaderSize];
    if (std::fread(header, 1, kHeaderSize, file.get()) != kHeaderSize) return {};
    width = static_cast<std::int32_t>(readLe16(header + 12));
    height = static_cast<std::int32_t>(readLe16(header + 14));

    const int pixelFormat = tgaFormatOf(header[2], header[16]);
    if (pixelFormat == 0) return {};

    // The identification field follows the header, then the colour map if
    // the file carries one (some true-colour files do); the pixels come
    // after both.
    std::uint64_t offset = kHeaderSize + header[0];
    if (header[1] == 1) {
        const std::uint64_t entries = readLe16(header + 5);
        const std::uint64_t entryBits = header[7];
        offset += entries * ((entryBits + 7) / 8);
    }
    const std::uint64_t pixelBytes = static_cast<std::uint64_t>(width) *
                                     static_cast<std::uint64_t>(height) *
                                     static_cast<std::uint64_t>(pixelFormat);

    std::uint64_t fileSize = 0;
    if (!openFileSize(file.get(), fileSize)) return {};
    if (fileSize < offset || fileSize - offset < pixelBytes) return {};

    PixelBuffer pixels = readFilePixels(file.get(), offset, pixelBytes);
    if (!hasPixels(pixels)) return {};
    format = pixelFormat;
    return pixels;
}
