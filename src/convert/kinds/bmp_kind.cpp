// BMP: a file header and a bitmap header, or a bare bitmap header.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/count_text.h"
#include "common/little_endian.h"
#include "convert/picture_facts.h"
#include "convert/picture_kind.h"
#include "platform/byte_source.h"
#include "readers/bmp_reader.h"

namespace {

// The sizes a DIB header has in the files that exist.
bool isDibHeaderSize(std::uint32_t size) {
    return size == 12 || size == 16 || size == 40 || size == 52 || size == 56 || size == 64 || size == 108 ||
           size == 124;
}

ContentMatch content(const std::uint8_t* head, std::size_t size, std::uint64_t, std::string*) {
    // The header size lies right after the 14-byte file header, at bytes 14 to 17, hence the
    // minimum of 18. Asking for it too keeps other data that happens to start with BM from
    // matching.
    if (size >= 18 && head[0] == 'B' && head[1] == 'M' && isDibHeaderSize(readLe32(head + 14))) return ContentMatch::Yes;
    // A bare DIB header. A TGA cannot start so: its image type (the third
    // byte) would be 0.
    if (size >= 4 && isDibHeaderSize(readLe32(head))) return ContentMatch::Yes;
    return ContentMatch::IfNamed;
}

// Every bitmap qivtool reads.
bool read(std::unique_ptr<ByteSource> file, SourceImage& image, std::string* why, const PixelLimit& limit) {
    DibImage dib;
    // Copied before decodeDib is handed the owning pointer itself; nothing here uses `file` after
    // that call.
    dib.file = file->identity;
    if (decodeDib(file, dib, why, DibHeaders::All, limit) != DibStatus::Ok) return false;
    takeDibImage(dib, image);
    return true;
}

// An unlisted value keeps its number, so 11 reads "compression 11".
std::string compressionOfDib(std::uint32_t compression) {
    switch (compression) {
        case 0: return "uncompressed";
        case 1: return "run-length 8";
        case 2: return "run-length 4";
        case 3: return "bit fields";
        case 4: return "JPEG";
        case 5: return "PNG";
        default: return "compression " + std::to_string(compression);
    }
}

void describe(const std::string& path, ByteSource& file, const PixelLimit& limit, PictureFacts& facts) {
    // Sized by the file where that is shorter, so the read does not ask for bytes past its end.
    std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(file.size, kDibHeadBytes)));
    DibSource source;
    const bool described = readBytes(file, 0, head.size(), head.data()) &&
                           describeDib(head.data(), head.size(), file.size, source, DibHeaders::All) == DibStatus::Ok;
    // Stands outside the check for success: a bitmap that describeDib refuses still shows its
    // header size if that was found.
    if (source.headerSize != 0) facts.detail = std::to_string(source.headerSize) + "-byte header";
    if (described) {
        facts.detail += ", " + countText(source.bitCount, "bit", "bits") + " per pixel, " +
                        compressionOfDib(source.compression);
        facts.width = source.width;
        // A negative height means rows stored top first: -480 gives a height of 480. It is widened
        // before the sign is turned because the lowest 32-bit value has no positive counterpart in
        // 32 bits.
        facts.height = source.height < 0 ? -static_cast<std::int64_t>(source.height) : source.height;
        facts.depth = source.bitCount;
        facts.compression = compressionOfDib(source.compression);
        facts.rowOrder = source.height < 0 ? "top first" : "bottom first";
        if (source.alphaMask != 0) facts.notes = "with alpha";
    }
    std::string why, qivconvWhy;
    DibImage image, again;
    // Loads the picture by its path, first with all headers and the caller's limit, then, for
    // qivconv, with plain headers only. The second load is skipped if the first fails, since
    // settleFacts would not count it anyway.
    const bool qivtoolReads = loadDibImage(path.c_str(), image, &why, nullptr, DibHeaders::All, limit);
    const bool qivconvReads = qivtoolReads && loadDibImage(path.c_str(), again, &qivconvWhy, nullptr, DibHeaders::Plain);
    // The reason passed on belongs to the front-end that refused; when both read the file,
    // settleFacts ignores it.
    settleFacts(facts, qivtoolReads, qivconvReads, qivtoolReads ? qivconvWhy : why,
           "save it as a BMP with a 40-byte header (ImageMagick: BMP3:)");
}

constexpr const char* kEndings[] = {".bmp", ".dib", nullptr};

}  // namespace

// A const at namespace scope is private to its source file by default; `extern` makes this row
// visible to others.
extern const PictureKindRow bmpPictureKind = {
    .name = "BMP", .keyword = "bmp", .endings = kEndings, .content = content, .signature = true,
    .read = read, .describe = describe, .redFirst = true, .rowsAlwaysTopFirst = false,
};
