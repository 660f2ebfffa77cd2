#include "readers/tga_reader.h"

#include "common/little_endian.h"
#include "platform/byte_source.h"

namespace {

constexpr std::uint64_t kHeaderSize = 18;

// The open file and where its rows lie.
struct TgaRows {
    ByteSource file;
    std::uint64_t offset = 0;
    std::uint64_t rowBytes = 0;
};

bool readTgaRows(TgaRows& tga, std::uint64_t first, std::uint64_t count, std::uint8_t* out) {
    const std::uint64_t at = tga.offset + first * tga.rowBytes;
    if (!readBytes(tga.file, at, static_cast<std::size_t>(count * tga.rowBytes), out)) return false;
    noteRead(tga.file, at);
    return true;
}

}  // namespace

int tgaFormatOf(int imageType, int depth) {
    if (imageType == 2 && depth == 24) return 3;
    if (imageType == 2 && depth == 32) return 4;
    if (imageType == 3 && depth == 8) return 1;
    return 0;
}

bool loadTga(const char* path, SourceImage& image) {
    image.width = 0;
    image.height = 0;
    auto tga = std::make_unique<TgaRows>();
    if (!openByteSource(tga->file, path)) return false;
    image.file = tga->file.identity;

    std::uint8_t header[kHeaderSize];
    if (!readBytes(tga->file, 0, kHeaderSize, header)) return false;
    const std::int32_t width = readLe16(header + 12);
    const std::int32_t height = readLe16(header + 14);
    image.width = width;
    image.height = height;

    const int pixelFormat = tgaFormatOf(header[2], header[16]);
    if (pixelFormat == 0) return false;

    // The identification field follows the header, then the colour map if
    // the file carries one (some true-colour files do); the pixels come
    // after both.
    std::uint64_t offset = kHeaderSize + header[0];
    if (header[1] == 1) {
        const std::uint64_t entries = readLe16(header + 5);
        const std::uint64_t entryBits = header[7];
        offset += entries * ((entryBits + 7) / 8);
    }
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(pixelFormat);
    const std::uint64_t pixelBytes = rowBytes * static_cast<std::uint64_t>(height);
    const std::uint64_t fileSize = tga->file.size;
    if (fileSize < offset || fileSize - offset < pixelBytes) return false;

    tga->offset = offset;
    tga->rowBytes = rowBytes;
    image.format = pixelFormat;
    image.rows = rowsFrom<TgaRows, readTgaRows>(std::move(tga));
    return true;
}
