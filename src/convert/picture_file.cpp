#include "convert/picture_file.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "common/little_endian.h"
#include "platform/byte_source.h"
#include "readers/bmp_reader.h"
#include "readers/png_reader.h"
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
    if (ending == ".png") return PictureKind::Png;
    return PictureKind::Unknown;
}

namespace {

// Why a file of `kind` is not read as a picture.
std::string notAPicture(PictureKind kind) {
    if (kind == PictureKind::Qiv) return "a QIV file, not a picture";
    return "neither a TGA, a BMP nor a PNG picture, by its content or its name";
}

// The sizes a DIB header has in the files that exist.
bool isDibHeaderSize(std::uint32_t size) {
    return size == 12 || size == 16 || size == 40 || size == 52 || size == 56 || size == 64 || size == 108 ||
           size == 124;
}

PictureKind kindByContent(const ByteSource& file) {
    std::uint8_t head[kTgaHeaderSize] = {};
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(file.size, sizeof head));
    if (!readBytes(file, 0, size, head)) return PictureKind::Unknown;
    static const std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (size >= 8 && std::equal(kPngSignature, kPngSignature + 8, head)) return PictureKind::Png;
    if (size >= 3 && head[0] == 'Q' && head[1] == 'I' && head[2] == 'V') return PictureKind::Qiv;
    if (size >= 18 && head[0] == 'B' && head[1] == 'M' && isDibHeaderSize(readLe32(head + 14))) return PictureKind::Bmp;
    // A TGA cannot start so: its image type (the third byte) would be 0.
    if (size >= 4 && isDibHeaderSize(readLe32(head))) return PictureKind::Bmp;
    TgaHeader header;
    if (parseTgaHeader(head, size, header) && header.colourMapType <= 1 &&
        (header.imageType == 1 || header.imageType == 2 || header.imageType == 3 || header.imageType == 9 ||
         header.imageType == 10 || header.imageType == 11) &&
        (header.depth == 8 || header.depth == 15 || header.depth == 16 || header.depth == 24 || header.depth == 32) &&
        header.width > 0 && header.height > 0)
        return PictureKind::Tga;
    return PictureKind::Unknown;
}

KindDecision decideKind(const ByteSource* file, const std::string& path) {
    KindDecision decision;
    const PictureKind byName = pictureKindByName(path);
    const PictureKind byContent = file ? kindByContent(*file) : PictureKind::Unknown;
    decision.kind = byContent != PictureKind::Unknown ? byContent : byName;
    if (byContent != PictureKind::Unknown && byName != PictureKind::Unknown && byName != byContent)
        decision.note = std::string("its name says ") + pictureKindName(byName) + "; read as a " +
                        pictureKindName(byContent) + " by its content";
    return decision;
}

// A decoded BMP as a picture: three bytes a pixel, its rows taken over.
void takeDib(DibImage& dib, SourceImage& image) {
    image.width = dib.width;
    image.height = dib.height;
    image.format = dib.format;
    image.rows = std::move(dib.rows);
    image.file = dib.file;
    image.redFirst = true;
}

// Reads the picture `file` holds as `kind`.
bool readPicture(PictureKind kind, std::unique_ptr<ByteSource> file, SourceImage& image, std::string* why,
                 const PixelLimit& limit) {
    if (kind == PictureKind::Tga) return readTga(std::move(file), image, why, TgaKinds::All, limit);
    if (kind == PictureKind::Bmp) {
        DibImage dib;
        dib.file = file->identity;
        if (decodeDib(file, dib, why, DibHeaders::All, limit) != DibStatus::Ok) return false;
        takeDib(dib, image);
        return true;
    }
    if (kind == PictureKind::Png) return readPng(std::move(file), image, why, limit);
    if (why) *why = notAPicture(kind);
    return false;
}

}  // namespace

KindDecision decidePictureKind(const std::string& path) {
    ByteSource file;
    return decideKind(openByteSource(file, path.c_str()) ? &file : nullptr, path);
}

bool loadAnyPicture(const std::string& path, PictureKind forced, SourceImage& image, KindDecision& decision,
                    std::string* why, const PixelLimit& limit) {
    auto file = std::make_unique<ByteSource>();
    std::string reason;
    const bool opened = openByteSource(*file, path.c_str(), &reason);
    if (forced != PictureKind::Unknown)
        decision.kind = forced;
    else
        decision = decideKind(opened ? file.get() : nullptr, path);
    if (!opened) {
        if (why) *why = "cannot be read: " + reason;
        return false;
    }
    return readPicture(decision.kind, std::move(file), image, why, limit);
}

const char* pictureKindName(PictureKind kind) {
    switch (kind) {
        case PictureKind::Tga: return "TGA";
        case PictureKind::Bmp: return "BMP";
        case PictureKind::Qiv: return "QIV";
        case PictureKind::Png: return "PNG";
        case PictureKind::Unknown: break;
    }
    return "unknown";
}

bool loadPicture(PictureKind kind, const char* path, SourceImage& image, std::string* why, std::string* message) {
    if (kind == PictureKind::Tga) return loadTga(path, image, why, TgaKinds::Plain);
    if (kind != PictureKind::Bmp) {
        if (why) *why = notAPicture(kind);
        return false;
    }
    DibImage dib;
    if (!loadDibImage(path, dib, why, message, DibHeaders::Plain)) return false;
    takeDib(dib, image);
    return true;
}
