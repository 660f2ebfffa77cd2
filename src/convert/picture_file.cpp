#include "convert/picture_file.h"

#include <algorithm>
#include <cctype>

#include "common/little_endian.h"
#include "platform/byte_source.h"
#include "readers/bmp_reader.h"
#include "readers/tga_header.h"
#include "readers/tga_reader.h"

namespace {

std::string lowerEnding(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.find_last_of("/\\");
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string ending = path.substr(dot);
    std::transform(ending.begin(), ending.end(), ending.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ending;
}

}  // namespace

PictureKind pictureKindByName(const std::string& path) {
    const std::string ending = lowerEnding(path);
    if (ending == ".tga") return PictureKind::Tga;
    if (ending == ".bmp" || ending == ".dib") return PictureKind::Bmp;
    if (ending == ".qiv") return PictureKind::Qiv;
    return PictureKind::Unknown;
}

PictureKind pictureKindByContent(const std::string& path) {
    ByteSource file;
    if (!openByteSource(file, path.c_str())) return PictureKind::Unknown;
    std::uint8_t head[kTgaHeaderSize] = {};
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(file.size, sizeof head));
    if (!readBytes(file, 0, size, head)) return PictureKind::Unknown;
    if (size >= 3 && head[0] == 'Q' && head[1] == 'I' && head[2] == 'V') return PictureKind::Qiv;
    if (size >= 2 && head[0] == 'B' && head[1] == 'M') return PictureKind::Bmp;
    if (size >= 4 && (readLe32(head) == 12 || readLe32(head) == 40)) return PictureKind::Bmp;
    TgaHeader header;
    if (parseTgaHeader(head, size, header) && header.colourMapType <= 1 &&
        (header.imageType == 1 || header.imageType == 2 || header.imageType == 3 || header.imageType == 9 ||
         header.imageType == 10 || header.imageType == 11) &&
        (header.depth == 8 || header.depth == 15 || header.depth == 16 || header.depth == 24 || header.depth == 32))
        return PictureKind::Tga;
    return PictureKind::Unknown;
}

const char* pictureKindName(PictureKind kind) {
    switch (kind) {
        case PictureKind::Tga: return "TGA";
        case PictureKind::Bmp: return "BMP";
        case PictureKind::Qiv: return "QIV";
        case PictureKind::Unknown: break;
    }
    return "unknown";
}

bool loadPicture(PictureKind kind, const char* path, SourceImage& image, std::string* why, std::string* message) {
    if (kind == PictureKind::Tga) return loadTga(path, image, why, true);
    if (kind != PictureKind::Bmp) {
        if (why) *why = "neither a TGA nor a BMP picture";
        return false;
    }
    DibImage dib;
    if (!loadDibImage(path, dib, why, message)) return false;
    image.width = dib.width;
    image.height = dib.height;
    image.format = 3;
    image.rows = std::move(dib.rows);
    image.file = dib.file;
    return true;
}
