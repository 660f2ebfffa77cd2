/*
 * Turns the 18 header bytes into a record and back, and works out from that record how the pixels
 * are stored, how many bytes each gives once delivered, and where they begin. A reader parses
 * first, then asks for a layout, in which a format of 0 means the kind is not read.
 * tgaHeaderAgrees weighs the record against the file's size to tell a TGA from other bytes.
 * Nothing here keeps state or touches the pixel data itself.
 */
#include "readers/tga_header.h"

#include "common/count_text.h"
#include "common/little_endian.h"

bool parseTgaHeader(const std::uint8_t* bytes, std::size_t size, TgaHeader& header) {
    if (size < kTgaHeaderSize) return false;
    header.idLength = bytes[0];
    header.colourMapType = bytes[1];
    header.imageType = bytes[2];
    // Two-byte fields start at odd offsets here (3 and 5), so the fields are picked out one by one
    // rather than the struct laid over the bytes.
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

// Mirrors parseTgaHeader offset for offset; a change to one needs the same change in the other.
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
    // The length is passed because header bytes are often zero, and a plain C string would end at
    // the first of them.
    return std::string(reinterpret_cast<const char*>(out), kTgaHeaderSize);
}

// Map entries take whole bytes: with 10 bytes of identification and 256 entries of 15 bits, the
// pixels begin at 18 + 10 + 256 * 2 = 540.
std::uint64_t tgaPixelOffset(const TgaHeader& header) {
    std::uint64_t offset = kTgaHeaderSize + header.idLength;
    // Some true-colour files carry a colour map too: it is skipped.
    if (header.colourMapType == 1)
        offset += static_cast<std::uint64_t>(header.mapLength) * ((header.mapEntryBits + 7u) / 8u);
    return offset;
}

TgaLayout tgaPlainLayout(const TgaHeader& header) {
    TgaLayout layout;
    // Drops the 8 that marks run-length, so 10 becomes 2. The mask would also turn 18 into 2,
    // which is why the next line turns away a type it changed unless that type is 9, 10 or 11.
    const int type = header.imageType & 7;
    if (header.imageType != type && !tgaIsRunLength(header)) return layout;
    if (type == 2 && header.depth == 24) layout.format = 3;
    if (type == 2 && header.depth == 32) layout.format = 4;
    if (type == 3 && header.depth == 8) layout.format = 1;
    layout.storedBytes = layout.format;
    return layout;
}

TgaLayout tgaLayout(const TgaHeader& header) {
    TgaLayout layout = tgaPlainLayout(header);
    if (layout.format != 0) return layout;
    const int type = header.imageType & 7;
    if (header.imageType != type && !tgaIsRunLength(header)) return layout;
    // The descriptor's low four bits: how many bits of a pixel are alpha.
    const bool oneAlphaBit = (header.descriptor & 0x0F) == 1;
    // Only a 16-bit pixel can have alpha: with 1 in the descriptor's low bits it gives 4 bytes,
    // while a 15-bit one gives 3 whatever the descriptor says.
    if (type == 2 && (header.depth == 15 || header.depth == 16)) {
        layout.pixels = TgaPixels::FiveBits;
        layout.storedBytes = 2;
        layout.alphaBit = header.depth == 16 && oneAlphaBit;
        layout.format = layout.alphaBit ? 4 : 3;
    } else if (type == 3 && header.depth == 16) {
        layout.pixels = TgaPixels::GreyAlpha;
        layout.storedBytes = 2;
        layout.format = 4;
    } else if (type == 3 && header.depth == 1 && !tgaIsRunLength(header)) {
        // Run-length is left out because the reader's packets copy whole bytes per pixel, and here
        // eight pixels share one.
        layout.pixels = TgaPixels::OneBit;
        layout.storedBytes = 1;
        layout.format = 1;
    } else if (type == 1 && header.colourMapType == 1 && header.mapLength > 0 &&
               (header.depth == 8 || header.depth == 16)) {
        // The index's width sets the bytes stored, the map entry's width the bytes delivered:
        // 8-bit indices into 32-bit entries store 1 and give 4.
        layout.pixels = TgaPixels::Mapped;
        layout.storedBytes = header.depth / 8;
        switch (header.mapEntryBits) {
            case 8: layout.format = 1; break;
            case 15:
            case 24: layout.format = 3; break;
            case 16:
                layout.alphaBit = oneAlphaBit;
                layout.format = oneAlphaBit ? 4 : 3;
                break;
            case 32: layout.format = 4; break;
            // The format is still 0 here, so the kind counts as not read; the stored size goes
            // back to 0 with it.
            default: layout.storedBytes = 0;
        }
    }
    return layout;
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
           countText(header.depth, "bit", "bits") + " per pixel";
}

TgaAgreement tgaHeaderAgrees(const TgaHeader& header, std::uint64_t fileSize, std::string* whyNot) {
    // Fields no TGA has: these bytes are something else.
    const bool knownType = (header.imageType >= 1 && header.imageType <= 3) || tgaIsRunLength(header);
    std::string why;
    if (!knownType)
        why = "image type " + std::to_string(header.imageType) + " is none a TGA has";
    else if (header.colourMapType > 1)
        why = "colour map type " + std::to_string(header.colourMapType) + " is none a TGA has";
    else if (header.depth != 1 && header.depth != 8 && header.depth != 15 && header.depth != 16 && header.depth != 24 &&
             header.depth != 32)
        why = std::to_string(header.depth) + " bits a pixel is no TGA's depth";
    // An empty text means every field held a value some TGA has; from here on the answer is Short
    // or Whole, and `whyNot` stays untouched.
    if (!why.empty()) {
        if (whyNot) *whyNot = std::move(why);
        return TgaAgreement::No;
    }
    // Fields a TGA has, which disagree with each other: a damaged TGA, for
    // its reader to say what is wrong.
    const int type = header.imageType & 7;
    const int d = header.depth;
    // A map is checked even where the type does not need one, since its size moves the start of
    // the pixels.
    const bool mapFits = header.colourMapType == 0 ||
                         (header.mapLength > 0 && (header.mapEntryBits == 8 || header.mapEntryBits == 15 ||
                                                   header.mapEntryBits == 16 || header.mapEntryBits == 24 ||
                                                   header.mapEntryBits == 32));
    // True colour is left with 15, 16, 24 and 32, as other depths were turned away above.
    const bool depthFits = type == 1 ? header.colourMapType == 1 && (d == 8 || d == 16)
                           : type == 2 ? d != 1 && d != 8
                                       : d == 1 || d == 8 || d == 16;
    if (!mapFits || !depthFits) return TgaAgreement::Short;
    // The fewest bytes the pixels can take: each one stored, or run-length
    // packets of 128 pixels each.
    const std::uint64_t pixelBytes = static_cast<std::uint64_t>((d + 7) / 8);
    // Widened first: 65535 * 65535 does not fit a 32-bit int, to which both factors would
    // otherwise be promoted.
    const std::uint64_t pixels = static_cast<std::uint64_t>(header.width) * header.height;
    // At 640 x 480 and 24 bits, run-length needs at least 2400 packets of 4 bytes, 9600 in all,
    // against 921600 stored plainly. Packets are counted over the whole picture, as one may cross
    // rows; 1-bit rows are rounded up singly, 10 pixels taking 2 bytes.
    const std::uint64_t least = tgaIsRunLength(header) ? (pixels + 127) / 128 * (1 + pixelBytes)
                                : d == 1              ? (header.width + 7u) / 8u * std::uint64_t{header.height}
                                                      : pixels * pixelBytes;
    // Bytes after the pixels do no harm. For run-length this is only a lower bound, so a Whole
    // file may still end too early.
    return fileSize >= tgaPixelOffset(header) + least ? TgaAgreement::Whole : TgaAgreement::Short;
}
