/*
 * Gathers what can be said of one file into a PictureFacts record and turns such a record into a
 * line of text. describePicture opens the file, has its kind decided and hands the open source to
 * the describer in that kind's table row. The TGA, BMP and PNG describers note what the header
 * says, then try real loads by path and pass the outcomes to settle, which fills in the two flags,
 * the reason and the advice. The QIV describer loads no picture; it checks the size and scans the
 * alpha itself. factsText works from the finished record and never touches the file.
 */
#include "convert/picture_facts.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "common/count_text.h"
#include "convert/picture_file.h"
#include "convert/qiv_format.h"
#include "platform/byte_source.h"
#include "readers/bmp_reader.h"
#include "readers/png_reader.h"
#include "readers/tga_header.h"
#include "readers/tga_reader.h"

namespace {

// Whether each front-end reads the file: `why` is qivtool's reason where
// it does not, else qivconv's. A reason that says how to save the picture
// already takes no advice.
void settle(PictureFacts& facts, bool qivtoolReads, bool qivconvReads, const std::string& why, const char* advice) {
    facts.qivtoolReads = qivtoolReads;
    // qivconv counts as a reader only where qivtool is one too, so "qivconv alone" cannot occur
    // and factsText needs no wording for it.
    facts.qivconvReads = qivtoolReads && qivconvReads;
    if (facts.qivtoolReads && facts.qivconvReads) return;
    facts.reason = why;
    // Where qivtool reads the picture and qivconv does not, the advice stays empty. The test looks
    // for the literal words "save it", so a reader's message has to contain exactly these to
    // suppress the advice.
    if (!qivtoolReads && advice && why.find("save it") == std::string::npos) facts.advice = advice;
}

// The number is the compression field of the DIB header. One without a name here is kept in the
// text: 6 gives "compression 6".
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

}  // namespace

void describeTgaFile(const std::string& path, ByteSource& file, const PixelLimit& limit, PictureFacts& facts) {
    std::uint8_t bytes[kTgaHeaderSize];
    TgaHeader header;
    // The tests run in this order so that the parser sees the bytes only after all 18 have been
    // read.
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
    // Bit 5 of the TGA descriptor gives the vertical origin: set, the first stored row is the top
    // one.
    const bool topFirst = (header.descriptor & 0x20) != 0;
    facts.rowOrder = topFirst ? "top first" : "bottom first";
    // qivtool's result holds the top row first; qivconv's keeps a top-first
    // file's rows as stored.
    if (topFirst)
        facts.rowNote = "qivtool turns them the right way up; qivconv keeps them, so its result is upside down";
    std::string why, qivconvWhy;
    SourceImage image, again;
    // Both loads go by path and leave `file` alone. The second is tried only after the first
    // accepted the picture within `limit`, since settle ignores its outcome otherwise.
    const bool qivtoolReads = loadTga(path.c_str(), image, &why, TgaKinds::All, limit);
    const bool qivconvReads = qivtoolReads && loadTga(path.c_str(), again, &qivconvWhy, TgaKinds::Plain);
    // The reason comes from the load that failed; when both succeed settle returns before using
    // it.
    settle(facts, qivtoolReads, qivconvReads, qivtoolReads ? qivconvWhy : why,
           "save it as an uncompressed TGA of 24 or 32 bits, or 8-bit grey");
}

void describeBmpFile(const std::string& path, ByteSource& file, const PixelLimit& limit, PictureFacts& facts) {
    // A file shorter than kDibHeadBytes gives a buffer of its own length, so describeDib is told
    // how many bytes are really there.
    std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(file.size, kDibHeadBytes)));
    DibSource source;
    const bool described = readBytes(file, 0, head.size(), head.data()) &&
                           describeDib(head.data(), head.size(), file.size, source, DibHeaders::All) == DibStatus::Ok;
    // Reported even when describeDib did not return Ok, so the detail may hold the header size
    // alone.
    if (source.headerSize != 0) facts.detail = std::to_string(source.headerSize) + "-byte header";
    if (described) {
        facts.detail += ", " + countText(source.bitCount, "bit", "bits") + " per pixel, " +
                        compressionOfDib(source.compression);
        facts.width = source.width;
        // A negative DIB height marks rows stored top first. It is widened to 64 bits before its
        // sign is turned: -2147483648 gives 2147483648, which 32 signed bits cannot hold.
        facts.height = source.height < 0 ? -static_cast<std::int64_t>(source.height) : source.height;
        facts.depth = source.bitCount;
        facts.compression = compressionOfDib(source.compression);
        facts.rowOrder = source.height < 0 ? "top first" : "bottom first";
        if (source.alphaMask != 0) facts.notes = "with alpha";
    }
    std::string why, qivconvWhy;
    DibImage image, again;
    // The verdict rests on a full load and not on `described`, because a file with a good header
    // can still fail in its pixels.
    const bool qivtoolReads = loadDibImage(path.c_str(), image, &why, nullptr, DibHeaders::All, limit);
    const bool qivconvReads = qivtoolReads && loadDibImage(path.c_str(), again, &qivconvWhy, nullptr, DibHeaders::Plain);
    settle(facts, qivtoolReads, qivconvReads, qivtoolReads ? qivconvWhy : why,
           "save it as a BMP with a 40-byte header (ImageMagick: BMP3:)");
}

void describePngFile(const std::string& path, ByteSource& file, const PixelLimit& limit, PictureFacts& facts) {
    PngHeader header;
    std::string why;
    // A header that cannot be read leaves the size at -1 and the texts empty; the full read below
    // still runs and gives the verdict.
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
    // readPng takes ownership of its source, whereas `file` belongs to the caller, so the path is
    // opened a second time.
    bool reads = openByteSource(*source, path.c_str(), &why) && readPng(std::move(source), image, &why, limit);
    if (reads) {
        const std::size_t rowBytes = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.format);
        // As many whole rows as fit in 1 MiB, but at least one. A picture 1000 wide at 3 bytes a
        // pixel has rows of 3000 bytes, so a band holds 1048576 / 3000 = 349 rows. The inner
        // maximum keeps a row of zero bytes from dividing by zero.
        const std::uint64_t bandRows = std::max<std::size_t>(1, (1u << 20) / std::max<std::size_t>(1, rowBytes));
        PixelBuffer band = allocatePixels(bandRows * rowBytes);
        reads = hasPixels(band);
        if (!reads) why = "out of memory for its rows";
        // The pixels are fetched and dropped; what counts is whether each fetch succeeds. With 349
        // rows a band, 800 rows are fetched as 349, 349 and 102, and the first failure ends the
        // loop.
        for (std::uint64_t row = 0; reads && row < static_cast<std::uint64_t>(image.height); row += bandRows) {
            const std::uint64_t count = std::min<std::uint64_t>(bandRows, static_cast<std::uint64_t>(image.height) - row);
            reads = fetchRows(image.rows, row, count, rowBytes, band.data.get()) != nullptr;
            // The row source's own failure text is preferred; it may be absent or empty, and the
            // reason must not be.
            if (!reads)
                why = image.rows.failure && !image.rows.failure->empty() ? *image.rows.failure : "cannot be read to its end";
        }
    }
    // The second flag is fixed at false, so a readable PNG still needs a reason. Its "it" is
    // qivconv, as factsText puts the reason after "qivconv does not read it: ".
    settle(facts, reads, false, reads ? "it reads TGA and BMP pictures only" : why, nullptr);
}

void describeQivFile(const std::string&, ByteSource& file, const PixelLimit&, PictureFacts& facts) {
    // Set before the first check, so a damaged file is marked as a result too. qivtoolReads turns
    // true at the very end, and each early return therefore leaves the file "not read".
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
    // Unsigned multiplication wraps to the low 32 bits, just as encodeQivHeaderFields computes the
    // field. 40000 x 40000 x 4 is 6400000000 and becomes 2105032704 on both sides, so the field
    // still matches.
    const std::uint32_t expectedLength = static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(height) * 4u;
    facts.width = width;
    facts.height = height;
    facts.depth = 32;
    facts.notes = "length field " + std::to_string(length) +
                  (length == expectedLength ? " (matches)" : " (width x height x 4 is " + std::to_string(expectedLength) + ")") +
                  ", " + std::to_string(file.size) + " bytes";
    // Computed in 64 bits, so unlike the length field it does not wrap at 4 GiB. Six pixels need
    // 16 + 24 = 40 bytes. A wrong length field is merely noted, but a wrong size makes the file
    // not whole.
    const std::uint64_t expectedSize = kQivHeaderSize + pixels * 4;
    if (file.size != expectedSize) {
        facts.notes += " (" + std::to_string(expectedSize) + " expected)";
        facts.reason = "its size is not its header's";
        return;
    }
    if (h.last != 0) facts.notes += ", byte 15 is " + std::to_string(h.last) + " (0 expected)";
    // The alpha's range, read a piece at a time.
    int low = 255, high = 0;
    // The piece size is a multiple of 4 and so is the total, so each piece starts on a pixel and
    // the alpha bytes lie at 3, 7, 11 and so on. Another size would have to keep this.
    std::vector<std::uint8_t> piece(1u << 20);
    for (std::uint64_t at = 0; at < pixels * 4;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), pixels * 4 - at));
        if (!readBytes(file, kQivHeaderSize + at, n, piece.data())) {
            facts.reason = "cannot be read to its end";
            return;
        }
        for (std::size_t i = 3; i < n; i += 4) {
            low = std::min<int>(low, piece[i]);
            high = std::max<int>(high, piece[i]);
        }
        at += n;
    }
    // The empty case must be tested first: without pixels, low and high still hold their starting
    // values 255 and 0 and would be printed as a range.
    facts.notes += pixels == 0 ? ", no pixels"
                  : low == high ? ", alpha " + std::to_string(low) + " everywhere"
                                : ", alpha " + std::to_string(low) + " to " + std::to_string(high);
    facts.qivtoolReads = true;
}

PictureFacts describePicture(const std::string& path, const PixelLimit& limit) {
    PictureFacts facts;
    ByteSource file;
    std::string why;
    if (!openByteSource(file, path.c_str(), &why)) {
        facts.reason = "cannot be opened: " + why;
        return facts;
    }
    const KindDecision decision = decidePictureKind(file, path);
    facts.kind = decision.kind;
    facts.nameNote = decision.note;
    const PictureKindRow* row = pictureKindRow(decision.kind);
    // No row means the kind is Unknown, so there is no describer to call and the decision's own
    // explanation becomes the reason.
    if (!row) {
        facts.reason = decision.whyNot;
        return facts;
    }
    row->describe(path, file, limit, facts);
    return facts;
}

std::string factsText(const PictureFacts& facts) {
    std::string text;
    // An Unknown file has nothing to describe, so its text begins directly with "not read: ".
    if (facts.kind != PictureKind::Unknown) {
        text = pictureKindName(facts.kind);
        if (!facts.detail.empty()) text += ", " + facts.detail;
        if (facts.width >= 0 && facts.height >= 0)
            text += ", " + std::to_string(facts.width) + " x " + std::to_string(facts.height);
        if (!facts.rowOrder.empty() && facts.kind != PictureKind::Png)
            text += ", rows stored " + facts.rowOrder + (facts.rowNote.empty() ? "" : " (" + facts.rowNote + ")");
        if (!facts.notes.empty()) text += ", " + facts.notes;
        // Added before the verdict is known. A whole result has no verdict to follow, so its
        // branch below cuts exactly these two characters off again; change both together.
        text += "; ";
    }
    if (!facts.qivtoolReads)
        text += "not read: " + facts.reason + (facts.advice.empty() ? "" : "; " + facts.advice);
    else if (facts.result)
        text.resize(text.size() - 2);  // a whole result: nothing more to say
    else if (facts.qivconvReads)
        text += "read by qivconv and qivtool";
    else
        text += "read by qivtool; qivconv does not read it: " + facts.reason;
    if (!facts.nameNote.empty()) text += " (" + facts.nameNote + ")";
    return text;
}
