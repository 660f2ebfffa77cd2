// PNG: its eight-byte signature; rows top first always.
#include <algorithm>
#include <cstdint>
#include <string>

#include "convert/picture_facts.h"
#include "convert/picture_kind.h"
#include "platform/byte_source.h"
#include "readers/png_reader.h"

namespace {

ContentMatch content(const std::uint8_t* head, std::size_t size, std::uint64_t, std::string*) {
    static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The size is tested first, so the comparison cannot run past the end of a shorter head.
    return size >= 8 && std::equal(kSignature, kSignature + 8, head) ? ContentMatch::Yes : ContentMatch::IfNamed;
}

bool read(std::unique_ptr<ByteSource> file, SourceImage& image, std::string* why, const PixelLimit& limit) {
    return readPng(std::move(file), image, why, limit);
}

void describe(const std::string& path, ByteSource& file, const PixelLimit& limit, PictureFacts& facts) {
    PngHeader header;
    std::string why;
    // A header that cannot be read only leaves these facts unknown; the full load below decides
    // whether the file reads.
    if (readPngHeader(file, header, &why)) {
        facts.detail = pngKindText(header);
        facts.width = header.width;
        facts.height = header.height;
        facts.depth = header.depth;
        facts.compression = "deflate";
        facts.rowOrder = "top first";
    }
    // Read to its end: damage within the pixels shows only there.
    auto source = std::make_unique<ByteSource>();
    SourceImage image;
    // Opened anew by its path because readPng takes ownership of its source, while `file` belongs
    // to the caller.
    bool reads = openByteSource(*source, path.c_str(), &why) && readPng(std::move(source), image, &why, limit);
    if (reads) {
        const std::size_t rowBytes = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.format);
        // Bands of about 1 MiB, but at least one row: 1000 pixels of 4 bytes make 4000-byte rows,
        // so 262 rows a band. The inner maximum avoids a division by zero for a picture of no
        // width.
        const std::uint64_t bandRows = std::max<std::size_t>(1, (1u << 20) / std::max<std::size_t>(1, rowBytes));
        PixelBuffer band = allocatePixels(bandRows * rowBytes);
        reads = hasPixels(band);
        if (!reads) why = "out of memory for its rows";
        // Fetches the rows in order and stops at the first band that fails; 600 rows in bands of
        // 262 go as 262, 262 and 76.
        for (std::uint64_t row = 0; reads && row < static_cast<std::uint64_t>(image.height); row += bandRows) {
            const std::uint64_t count = std::min<std::uint64_t>(bandRows, static_cast<std::uint64_t>(image.height) - row);
            // The rows are thrown away, as only the success of fetching them counts. On failure
            // the reader's own reason is preferred to the general one.
            reads = fetchRows(image.rows, row, count, rowBytes, band.data.get()) != nullptr;
            if (!reads)
                why = image.rows.failure && !image.rows.failure->empty() ? *image.rows.failure : "cannot be read to its end";
        }
    }
    // qivconv is put down as not reading the file in either case, so even a sound PNG carries a
    // reason, and no advice is passed.
    settleFacts(facts, reads, false, reads ? "it reads TGA and BMP pictures only" : why, nullptr);
}

constexpr const char* kEndings[] = {".png", nullptr};

}  // namespace

extern const PictureKindRow pngPictureKind = {
    .name = "PNG", .keyword = "png", .endings = kEndings, .content = content, .signature = true,
    .read = read, .describe = describe, .redFirst = false, .rowsAlwaysTopFirst = true,
};
