// TGA: no signature, a header whose fields must agree with each other and
// with the file's length.
#include <cstdint>
#include <string>

#include "convert/picture_facts.h"
#include "convert/picture_kind.h"
#include "platform/byte_source.h"
#include "readers/tga_header.h"
#include "readers/tga_reader.h"

namespace {

// A file shorter than the header, or one cut short, is a TGA when its name
// says so (its reader then says what is missing).
ContentMatch content(const std::uint8_t* head, std::size_t size, std::uint64_t fileSize, std::string* whyNot) {
    TgaHeader header;
    if (!parseTgaHeader(head, size, header)) return ContentMatch::IfNamed;
    switch (tgaHeaderAgrees(header, fileSize, whyNot)) {
        case TgaAgreement::Whole: return ContentMatch::Yes;
        case TgaAgreement::Short: return ContentMatch::IfNamed;
        case TgaAgreement::No: break;
    }
    return ContentMatch::No;
}

// Every TGA qivtool reads.
bool read(std::unique_ptr<ByteSource> file, SourceImage& image, std::string* why, const PixelLimit& limit) {
    return readTga(std::move(file), image, why, TgaKinds::All, limit);
}

void describe(const std::string& path, ByteSource& file, const PixelLimit& limit, PictureFacts& facts) {
    std::uint8_t bytes[kTgaHeaderSize];
    TgaHeader header;
    if (file.size < kTgaHeaderSize || !readBytes(file, 0, kTgaHeaderSize, bytes) ||
        !parseTgaHeader(bytes, kTgaHeaderSize, header)) {
        facts.reason = "shorter than the 18-byte TGA header";
        return;
    }
    facts.detail = tgaKindText(header);
    facts.width = header.width;
    facts.height = header.height;
    facts.depth = header.depth;
    facts.compression = tgaIsRunLength(header) ? "run-length" : "uncompressed";
    const bool topFirst = (header.descriptor & 0x20) != 0;
    facts.rowOrder = topFirst ? "top first" : "bottom first";
    // qivtool's result holds the top row first; qivconv's keeps a top-first
    // file's rows as stored.
    if (topFirst)
        facts.rowNote = "qivtool turns them the right way up; qivconv keeps them, so its result is upside down";
    std::string why, qivconvWhy;
    SourceImage image, again;
    const bool qivtoolReads = loadTga(path.c_str(), image, &why, TgaKinds::All, limit);
    const bool qivconvReads = qivtoolReads && loadTga(path.c_str(), again, &qivconvWhy, TgaKinds::Plain);
    settleFacts(facts, qivtoolReads, qivconvReads, qivtoolReads ? qivconvWhy : why,
           "save it as an uncompressed TGA of 24 or 32 bits, or 8-bit grey");
}

constexpr const char* kEndings[] = {".tga", nullptr};

}  // namespace

extern const PictureKindRow tgaPictureKind = {
    .name = "TGA", .keyword = "tga", .endings = kEndings, .content = content, .signature = false,
    .read = read, .describe = describe, .redFirst = false, .rowsAlwaysTopFirst = false,
};
