#include "readers/tga_header.h"

#include "common/little_endian.h"

bool parseTgaHeader(const std::uint8_t* bytes, std::size_t size, TgaHeader& header) {
    if (size < kTgaHeaderSize) return false;
    header.idLength = bytes[0];
    header.colourMapType = bytes[1];
    header.imageType = bytes[2];
    header.mapFirst = readLe16(bytes + 3);
    header.mapLength = readLe16(bytes + 5);
    header.mapEntryBits = bytes[7];
    header.xOrigin = readLe16(bytes + 8);
    header.yOrigin = readLe16(bytes + 10);
    header.width = readLe16(bytes + 12);
    header.height = readLe16(bytes + 14);
    header.depth = bytes[16];
    header.descriptor = bytes[17];
    return true;
}

std::string encodeTgaHeader(const TgaHeader& header) {
    std::uint8_t out[kTgaHeaderSize] = {};
    out[0] = header.idLength;
    out[1] = header.colourMapType;
    out[2] = header.imageType;
    writeLe16(out + 3, header.mapFirst);
    writeLe16(out + 5, header.mapLength);
    out[7] = header.mapEntryBits;
    writeLe16(out + 8, header.xOrigin);
    writeLe16(out + 10, header.yOrigin);
    writeLe16(out + 12, header.width);
    writeLe16(out + 14, header.height);
    out[16] = header.depth;
    out[17] = header.descriptor;
    return std::string(reinterpret_cast<const char*>(out), kTgaHeaderSize);
}

std::uint64_t tgaPixelOffset(const TgaHeader& header) {
    std::uint64_t offset = kTgaHeaderSize + header.idLength;
    // Some true-colour files carry a colour map too: it is skipped.
    if (header.colourMapType == 1)
        offset += static_cast<std::uint64_t>(header.mapLength) * ((header.mapEntryBits + 7u) / 8u);
    return offset;
}

int tgaPixelFormat(const TgaHeader& header) {
    const int type = header.imageType & 7;
    if (header.imageType != type && !tgaIsRunLength(header)) return 0;
    if (type == 2 && header.depth == 24) return 3;
    if (type == 2 && header.depth == 32) return 4;
    if (type == 3 && header.depth == 8) return 1;
    return 0;
}

std::string tgaKindText(const TgaHeader& header) {
    const char* kind;
    switch (header.imageType) {
        case 0: return "no image data (image type 0)";
        case 1: kind = "uncompressed colour-mapped"; break;
        case 2: kind = "uncompressed true-colour"; break;
        case 3: kind = "uncompressed grey"; break;
        case 9: kind = "run-length colour-mapped"; break;
        case 10: kind = "run-length true-colour"; break;
        case 11: kind = "run-length grey"; break;
        default: return "not a TGA picture (image type " + std::to_string(header.imageType) + ")";
    }
    return std::string(kind) + " (image type " + std::to_string(header.imageType) + "), " +
           std::to_string(header.depth) + " bits per pixel";
}
