// QIV, the results: looked at by `info` and the sheet, never read as a
// picture.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "convert/picture_facts.h"
#include "convert/picture_kind.h"
#include "convert/qiv_format.h"
#include "platform/byte_source.h"

namespace {

ContentMatch content(const std::uint8_t* head, std::size_t size, std::uint64_t, std::string*) {
    return size >= 3 && head[0] == 'Q' && head[1] == 'I' && head[2] == 'V' ? ContentMatch::Yes : ContentMatch::IfNamed;
}

void describe(const std::string&, ByteSource& file, const PixelLimit&, PictureFacts& facts) {
    // Set before the first check, so a damaged result is still marked as one. This describer fills
    // the record itself instead of calling settleFacts: each early return gives a reason and
    // leaves qivtoolReads false.
    facts.result = true;
    std::uint8_t header[kQivHeaderSize];
    if (file.size < kQivHeaderSize || !readBytes(file, 0, kQivHeaderSize, header)) {
        facts.reason = "shorter than its 16-byte header";
        return;
    }
    const QivHeader h = decodeQivHeader(header);
    const std::int32_t width = h.width, height = h.height;
    const std::uint32_t length = h.length;
    const std::uint64_t pixels = h.pixels();
    // Computed in 32 bits to compare with a 32-bit field, so it wraps: 32768 x 32768 x 4 is 2^32
    // and gives 0. The size check below works in 64 bits.
    const std::uint32_t expectedLength = static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(height) * 4u;
    facts.width = width;
    facts.height = height;
    facts.depth = 32;
    facts.notes = "length field " + std::to_string(length) +
                  (length == expectedLength ? " (matches)" : " (width x height x 4 is " + std::to_string(expectedLength) + ")") +
                  ", " + std::to_string(file.size) + " bytes";
    const std::uint64_t expectedSize = kQivHeaderSize + pixels * 4;
    // The size must match exactly, so extra bytes are refused like missing ones: 2 x 2 pixels need
    // 16 + 16 = 32 bytes.
    if (file.size != expectedSize) {
        facts.notes += " (" + std::to_string(expectedSize) + " expected)";
        facts.reason = "its size is not its header's";
        return;
    }
    if (h.last != 0) facts.notes += ", byte 15 is " + std::to_string(h.last) + " (0 expected)";
    // The alpha's range, read a piece at a time.
    int low = 255, high = 0;
    // The piece size must stay a multiple of 4: each piece then starts on a pixel, and its alpha
    // bytes are at 3, 7, 11 and so on.
    std::vector<std::uint8_t> piece(1u << 20);
    for (std::uint64_t at = 0; at < pixels * 4;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), pixels * 4 - at));
        if (!readBytes(file, kQivHeaderSize + at, n, piece.data())) {
            facts.reason = "cannot be read to its end";
            return;
        }
        for (std::size_t i = 3; i < n; i += 4) {
            // The bounds start crossed, at 255 and 0, so the first alpha sets both; alphas of 10
            // and 200 give 10 to 200.
            low = std::min<int>(low, piece[i]);
            high = std::max<int>(high, piece[i]);
        }
        at += n;
    }
    // No pixels is asked first, because the bounds are then still crossed and would read "alpha
    // 255 to 0".
    facts.notes += pixels == 0 ? ", no pixels"
                  : low == high ? ", alpha " + std::to_string(low) + " everywhere"
                                : ", alpha " + std::to_string(low) + " to " + std::to_string(high);
    // Reached only when the size matched and all pixel bytes could be read.
    facts.qivtoolReads = true;
}

constexpr const char* kEndings[] = {".qiv", nullptr};

}  // namespace

extern const PictureKindRow qivPictureKind = {
    .name = "QIV", .keyword = nullptr, .endings = kEndings, .content = content, .signature = true,
    .read = nullptr, .describe = describe, .redFirst = false, .rowsAlwaysTopFirst = true,
};
