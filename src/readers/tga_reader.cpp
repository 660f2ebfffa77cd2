#include "readers/tga_reader.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "readers/tga_header.h"

namespace {

// The open file and where its rows lie.
struct TgaRows {
    std::unique_ptr<ByteSource> file;
    std::uint64_t offset = 0;
    std::uint64_t rowBytes = 0;
};

bool readTgaRows(TgaRows& tga, std::uint64_t first, std::uint64_t count, std::uint8_t* out) {
    const std::uint64_t at = tga.offset + first * tga.rowBytes;
    if (!readBytes(*tga.file, at, static_cast<std::size_t>(count * tga.rowBytes), out)) return false;
    noteRead(*tga.file, at);
    return true;
}

// Run-length pixels: packets of up to 128 pixels, each a header byte (bit 7
// set: one pixel repeated; else that many pixels as they are) and its data.
// A packet may run on from one row into the next.

// Where a row's pixels begin: in the packet at `offset`, of which the
// rows before it took `taken` pixels.
struct RowStart {
    std::uint64_t offset;
    std::uint32_t taken;
};

struct RunLengthRows {
    std::unique_ptr<ByteSource> file;
    std::vector<RowStart> starts;  // one a row, and where the data ends
    std::uint64_t width = 0;
    int format = 0;
};

// Reads the file forward through a window of its bytes.
struct Cursor {
    const ByteSource& file;
    std::uint64_t at;
    std::vector<std::uint8_t> window;
    std::uint64_t windowAt = 0;
    std::size_t windowSize = 0;

    Cursor(const ByteSource& f, std::uint64_t start) : file(f), at(start), window(64u << 10) {}

    // The next `size` bytes (at most a packet's), or null past the end.
    const std::uint8_t* take(std::size_t size) {
        if (at < windowAt || at + size > windowAt + windowSize) {
            if (at > file.size || size > file.size - at) return nullptr;
            windowAt = at;
            windowSize = static_cast<std::size_t>(std::min<std::uint64_t>(window.size(), file.size - at));
            if (!readBytes(file, windowAt, windowSize, window.data())) return nullptr;
        }
        const std::uint8_t* p = window.data() + (at - windowAt);
        at += size;
        return p;
    }
};

// Decodes `pixels` pixels from the packet at `start` into `out` (or only
// walks over them when `out` is null). Returns where the next pixel lies.
bool decodeRun(Cursor& cursor, RowStart& start, std::uint64_t pixels, int format, std::uint8_t* out) {
    const std::size_t bytes = static_cast<std::size_t>(format);
    cursor.at = start.offset;
    std::uint32_t taken = start.taken;
    while (pixels > 0) {
        const std::uint64_t packetAt = cursor.at;
        const std::uint8_t* head = cursor.take(1);
        if (!head) return false;
        const bool repeated = (*head & 0x80) != 0;
        const std::uint32_t length = (*head & 0x7F) + 1u;
        const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(length - taken, pixels));
        const std::uint8_t* data = cursor.take(repeated ? bytes : bytes * length);
        if (!data) return false;
        if (out) {
            if (repeated) {
                for (std::uint32_t i = 0; i < n; ++i) std::memcpy(out + i * bytes, data, bytes);
            } else {
                std::memcpy(out, data + taken * bytes, n * bytes);
            }
            out += n * bytes;
        }
        pixels -= n;
        taken += n;
        if (taken < length) {
            // The packet goes on into what follows.
            cursor.at = packetAt;
            start = RowStart{packetAt, taken};
            return true;
        }
        taken = 0;
    }
    start = RowStart{cursor.at, 0};
    return true;
}

bool readRunLengthRows(RunLengthRows& rle, std::uint64_t first, std::uint64_t count, std::uint8_t* out) {
    Cursor cursor(*rle.file, rle.starts[first].offset);
    RowStart start = rle.starts[first];
    return decodeRun(cursor, start, count * rle.width, rle.format, out);
}

// Walks the whole stream once, noting where each row begins, so that any
// band of rows can be decoded later without the others.
bool indexRunLengthRows(RunLengthRows& rle, std::uint64_t offset, std::uint64_t height) {
    Cursor cursor(*rle.file, offset);
    RowStart start{offset, 0};
    rle.starts.reserve(static_cast<std::size_t>(height) + 1);
    for (std::uint64_t row = 0; row < height; ++row) {
        rle.starts.push_back(start);
        if (!decodeRun(cursor, start, rle.width, rle.format, nullptr)) return false;
    }
    rle.starts.push_back(start);
    return true;
}

std::string refusalOf(const TgaHeader& header, bool runLength) {
    switch (header.imageType) {
        case 1:
        case 9:
            return "a colour-mapped TGA (image type " + std::to_string(header.imageType) +
                   "), which is not read: save it as true-colour (24 or 32 bits) or grey (8 bits)";
        case 2:
        case 10:
            if (!runLength && header.imageType == 10 && (header.depth == 24 || header.depth == 32)) break;
            return "a true-colour TGA of " + std::to_string(header.depth) +
                   " bits per pixel, which is not read: only 24 and 32 bits are";
        case 3:
        case 11:
            if (!runLength && header.imageType == 11 && header.depth == 8) break;
            return "a grey TGA of " + std::to_string(header.depth) + " bits per pixel, which is not read: only 8 bits are";
        default:
            return "not a TGA picture (image type " + std::to_string(header.imageType) + ")";
    }
    return "a run-length TGA (image type " + std::to_string(header.imageType) +
           "), which qivconv does not read: save it uncompressed, or convert it with qivtool";
}

}  // namespace

bool readTga(std::unique_ptr<ByteSource> file, SourceImage& image, std::string* why, bool runLength) {
    image.width = 0;
    image.height = 0;
    image.file = file->identity;
    std::uint8_t bytes[kTgaHeaderSize];
    TgaHeader header;
    if (file->size < kTgaHeaderSize || !readBytes(*file, 0, kTgaHeaderSize, bytes) ||
        !parseTgaHeader(bytes, kTgaHeaderSize, header)) {
        if (why) *why = "shorter than the 18-byte TGA header";
        return false;
    }
    // The size is known from here on, whatever the kind.
    image.width = header.width;
    image.height = header.height;
    image.topRowFirst = (header.descriptor & 0x20) != 0;

    const int format = tgaPixelFormat(header);
    if (format == 0 || (tgaIsRunLength(header) && !runLength)) {
        if (why) *why = refusalOf(header, runLength);
        return false;
    }
    const std::uint64_t offset = tgaPixelOffset(header);
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(header.width) * static_cast<std::uint64_t>(format);
    const std::uint64_t pixelBytes = rowBytes * header.height;
    const std::uint64_t fileSize = file->size;

    if (tgaIsRunLength(header)) {
        auto rle = std::make_unique<RunLengthRows>();
        rle->file = std::move(file);
        rle->width = header.width;
        rle->format = format;
        if (!indexRunLengthRows(*rle, offset, header.width == 0 ? 0 : header.height)) {
            if (why) *why = "its run-length data ends before its last row";
            return false;
        }
        image.format = format;
        image.rows = rowsFrom<RunLengthRows, readRunLengthRows>(std::move(rle));
        return true;
    }

    if (fileSize < offset || fileSize - offset < pixelBytes) {
        if (why)
            *why = "shorter than its header announces: " + std::to_string(pixelBytes) + " bytes of pixels from byte " +
                   std::to_string(offset) + ", in a file of " + std::to_string(fileSize) + " bytes";
        return false;
    }
    auto tga = std::make_unique<TgaRows>();
    tga->file = std::move(file);
    tga->offset = offset;
    tga->rowBytes = rowBytes;
    image.format = format;
    image.rows = rowsFrom<TgaRows, readTgaRows>(std::move(tga));
    return true;
}

bool loadTga(const char* path, SourceImage& image, std::string* why, bool runLength) {
    image.width = 0;
    image.height = 0;
    auto file = std::make_unique<ByteSource>();
    std::string reason;
    if (!openByteSource(*file, path, &reason)) {
        if (why) *why = "cannot be read: " + reason;
        return false;
    }
    return readTga(std::move(file), image, why, runLength);
}
