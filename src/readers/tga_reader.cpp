#include "readers/tga_reader.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/count_text.h"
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

// Five bits a channel, scaled to 0-255 as other decoders scale them
// (rounded down).
struct FiveBitScale {
    std::uint8_t value[32];
    constexpr FiveBitScale() : value() {
        for (int v = 0; v < 32; ++v) value[v] = static_cast<std::uint8_t>(v * 255 / 31);
    }
};
constexpr FiveBitScale kFiveBits;

// A 15- or 16-bit pixel (or map entry) as blue, green, red and alpha.
inline void expandFiveBits(const std::uint8_t* in, bool alphaBit, std::uint8_t* out) {
    const unsigned v = in[0] | (in[1] << 8);
    out[0] = kFiveBits.value[v & 31];
    out[1] = kFiveBits.value[(v >> 5) & 31];
    out[2] = kFiveBits.value[(v >> 10) & 31];
    out[3] = alphaBit ? ((v & 0x8000) ? 255 : 0) : 255;
}

// Rows stored as indices or five-bit pixels, delivered as the picture
// stored as 24 or 32 bits would deliver them.
struct ExpandedRows {
    RowSource stored;  // the rows as the file holds them
    TgaLayout layout;
    std::uint64_t width = 0;
    // The colour map, four bytes an entry (blue, green, red, alpha).
    std::vector<std::uint8_t> map;
    std::uint32_t mapFirst = 0;
    std::vector<std::uint8_t> scratch;
};

void expandRow(const ExpandedRows& e, const std::uint8_t* in, std::uint8_t* out) {
    const int format = e.layout.format;
    const std::size_t width = static_cast<std::size_t>(e.width);
    if (e.layout.pixels == TgaPixels::GreyAlpha) {
        for (std::size_t x = 0; x < width; ++x, in += 2, out += 4) {
            out[0] = out[1] = out[2] = in[0];
            out[3] = in[1];
        }
        return;
    }
    if (e.layout.pixels == TgaPixels::OneBit) {
        for (std::size_t x = 0; x < width; ++x) out[x] = (in[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
        return;
    }
    if (e.layout.pixels == TgaPixels::FiveBits) {
        std::uint8_t pixel[4];
        for (std::size_t x = 0; x < width; ++x, in += 2, out += format) {
            expandFiveBits(in, e.layout.alphaBit, pixel);
            std::memcpy(out, pixel, static_cast<std::size_t>(format));
        }
        return;
    }
    // An index outside the map gives black (transparent where there is alpha).
    static const std::uint8_t kNone[4] = {0, 0, 0, 0};
    const std::size_t entries = e.map.size() / 4;
    const bool wide = e.layout.storedBytes == 2;
    for (std::size_t x = 0; x < width; ++x, out += format) {
        const std::uint32_t index = wide ? static_cast<std::uint32_t>(in[2 * x] | (in[2 * x + 1] << 8)) : in[x];
        const std::uint32_t entry = index - e.mapFirst;  // wraps around below the first entry
        const std::uint8_t* colour = entry < entries ? &e.map[entry * 4] : kNone;
        std::memcpy(out, colour, static_cast<std::size_t>(format));
    }
}

bool readExpandedRows(ExpandedRows& e, std::uint64_t first, std::uint64_t count, std::uint8_t* out) {
    const std::uint64_t storedRow = tgaStoredRowBytes(e.layout, e.width);
    const std::uint64_t outRow = e.width * static_cast<std::uint64_t>(e.layout.format);
    // The stored rows go through a small buffer, a few rows at a time.
    const std::uint64_t step = std::max<std::uint64_t>(1, (64u << 10) / std::max<std::uint64_t>(storedRow, 1));
    e.scratch.resize(static_cast<std::size_t>(std::min(step, count) * storedRow));
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t n = std::min(step, count - done);
        const std::uint8_t* in = fetchRows(e.stored, first + done, n, static_cast<std::size_t>(storedRow), e.scratch.data());
        if (!in) return false;
        for (std::uint64_t row = 0; row < n; ++row)
            expandRow(e, in + row * storedRow, out + (done + row) * outRow);
        done += n;
    }
    return true;
}

// Reads the colour map into four bytes an entry.
bool readColourMap(const ByteSource& file, const TgaHeader& header, const TgaLayout& layout, ExpandedRows& e) {
    const std::size_t entryBytes = (header.mapEntryBits + 7u) / 8u;
    const std::uint64_t at = kTgaHeaderSize + header.idLength;
    const std::size_t bytes = entryBytes * header.mapLength;
    if (file.size < at || file.size - at < bytes) return false;
    std::vector<std::uint8_t> stored(bytes);
    if (!readBytes(file, at, bytes, stored.data())) return false;
    e.map.resize(4u * header.mapLength);
    for (std::size_t i = 0; i < header.mapLength; ++i) {
        const std::uint8_t* in = &stored[i * entryBytes];
        std::uint8_t* out = &e.map[i * 4];
        if (entryBytes == 1) {
            out[0] = out[1] = out[2] = in[0];  // a grey
            out[3] = 255;
        } else if (entryBytes == 2) {
            expandFiveBits(in, layout.alphaBit, out);
        } else {
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
            out[3] = entryBytes == 4 ? in[3] : 255;
        }
    }
    e.mapFirst = header.mapFirst;
    return true;
}

std::string refusalOf(const TgaHeader& header, bool allKinds) {
    const std::string type = "(image type " + std::to_string(header.imageType) + ")";
    const std::string depth = countText(header.depth, "bit", "bits") + " per pixel";
    if (!allKinds && tgaLayout(header).format != 0) {
        // What qivtool reads.
        if (tgaPlainLayout(header).format != 0)
            return "a run-length TGA " + type + ", which qivconv does not read: save it uncompressed, or convert it "
                   "with qivtool";
        if ((header.imageType & 7) == 1)
            return "a colour-mapped TGA " + type + ", which qivconv does not read: save it as true-colour (24 or 32 "
                   "bits) or grey (8 bits), or convert it with qivtool";
        if ((header.imageType & 7) == 3)
            return "a grey TGA of " + depth + ", which qivconv does not read: save it as 8-bit grey (32 bits for "
                   "alpha), or convert it with qivtool";
        return "a true-colour TGA of " + depth + ", which qivconv does not read: save it with 24 or 32 bits, or "
               "convert it with qivtool";
    }
    switch (header.imageType) {
        case 1:
        case 9:
            if (!allKinds)
                return "a colour-mapped TGA " + type + ", which is not read: save it as true-colour (24 or 32 bits) or "
                       "grey (8 bits)";
            if (header.colourMapType != 1 || header.mapLength == 0)
                return "a colour-mapped TGA " + type + " without a colour map";
            if (header.depth != 8 && header.depth != 16)
                return "a colour-mapped TGA of " + depth + ", which is not read: only 8- and 16-bit indices are";
            return "a colour-mapped TGA whose map entries are " + std::to_string(header.mapEntryBits) +
                   " bits, which is not read: only 8, 15, 16, 24 and 32 are";
        case 2:
        case 10:
            return "a true-colour TGA of " + depth + ", which is not read: only " +
                   (allKinds ? "15, 16, 24 and 32" : "24 and 32") + " bits are";
        case 3:
        case 11:
            if (allKinds && header.depth == 1)
                return "a run-length grey TGA of 1 bit per pixel, which is not read: save it uncompressed";
            return "a grey TGA of " + depth + ", which is not read: only " + (allKinds ? "1, 8 and 16" : "8") +
                   " bits are";
        default:
            return "not a TGA picture (image type " + std::to_string(header.imageType) + ")";
    }
}

}  // namespace

bool readTga(std::unique_ptr<ByteSource> file, SourceImage& image, std::string* why, TgaKinds kinds,
             const PixelLimit& limit) {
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

    const bool allKinds = kinds == TgaKinds::All;
    const TgaLayout layout = allKinds ? tgaLayout(header) : tgaPlainLayout(header);
    if (layout.format == 0 || (tgaIsRunLength(header) && !allKinds)) {
        if (why) *why = refusalOf(header, allKinds);
        return false;
    }
    if (!withinPixelLimit(header.width, header.height, limit, why)) return false;
    // Indices and five-bit pixels are expanded behind the stored rows.
    std::unique_ptr<ExpandedRows> expanded;
    if (layout.pixels != TgaPixels::AsStored) {
        expanded = std::make_unique<ExpandedRows>();
        expanded->layout = layout;
        expanded->width = header.width;
    }
    if (layout.pixels == TgaPixels::Mapped && !readColourMap(*file, header, layout, *expanded)) {
        if (why) *why = "shorter than its colour map";
        return false;
    }
    const std::uint64_t offset = tgaPixelOffset(header);
    const std::uint64_t rowBytes = tgaStoredRowBytes(layout, header.width);
    const std::uint64_t pixelBytes = rowBytes * header.height;
    const std::uint64_t fileSize = file->size;

    RowSource stored;
    if (tgaIsRunLength(header)) {
        auto rle = std::make_unique<RunLengthRows>();
        rle->file = std::move(file);
        rle->width = header.width;
        rle->format = layout.storedBytes;
        if (!indexRunLengthRows(*rle, offset, header.width == 0 ? 0 : header.height)) {
            if (why) *why = "its run-length data ends before its last row";
            return false;
        }
        stored = rowsFrom<RunLengthRows, readRunLengthRows>(std::move(rle));
    } else {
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
        stored = rowsFrom<TgaRows, readTgaRows>(std::move(tga));
    }
    image.format = layout.format;
    if (!expanded) {
        image.rows = std::move(stored);
    } else {
        expanded->stored = std::move(stored);
        image.rows = rowsFrom<ExpandedRows, readExpandedRows>(std::move(expanded));
    }
    return true;
}

bool loadTga(const char* path, SourceImage& image, std::string* why, TgaKinds kinds, const PixelLimit& limit) {
    image.width = 0;
    image.height = 0;
    auto file = std::make_unique<ByteSource>();
    std::string reason;
    if (!openByteSource(*file, path, &reason)) {
        if (why) *why = "cannot be read: " + reason;
        return false;
    }
    return readTga(std::move(file), image, why, kinds, limit);
}
