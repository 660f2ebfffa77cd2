#include "readers/png_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "readers/dib_convert.h"

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::size_t kInputBytes = 64u << 10;  // compressed bytes read at a time

std::uint32_t readBe32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool isType(const std::uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

std::string typeText(const std::uint8_t* type) {
    std::string text;
    for (int i = 0; i < 4; ++i) text += (type[i] >= 0x20 && type[i] < 0x7F) ? static_cast<char>(type[i]) : '?';
    return text;
}

// A chunk's place in the file: its length and type at `at`, its data
// behind them, its checksum behind the data.
struct Chunk {
    std::uint64_t at = 0;
    std::uint32_t length = 0;
    std::uint8_t type[4] = {};
    std::uint64_t dataAt() const { return at + 8; }
    std::uint64_t end() const { return at + 12 + length; }
};

bool readChunkHead(const ByteSource& file, std::uint64_t at, Chunk& chunk) {
    std::uint8_t head[8];
    if (at > file.size || file.size - at < 12 || !readBytes(file, at, 8, head)) return false;
    chunk.at = at;
    chunk.length = readBe32(head);
    std::memcpy(chunk.type, head + 4, 4);
    // A length beyond 2^31 - 1 is invalid; the file must hold the chunk.
    return chunk.length <= 0x7FFFFFFFu && chunk.length <= file.size - at - 12;
}

// Reads a small chunk's data and checks its checksum.
bool readChunkData(const ByteSource& file, const Chunk& chunk, std::vector<std::uint8_t>& data) {
    data.resize(chunk.length);
    std::uint8_t crc[4];
    if (!readBytes(file, chunk.dataAt(), chunk.length, data.data()) ||
        !readBytes(file, chunk.dataAt() + chunk.length, 4, crc))
        return false;
    uLong sum = crc32(0, chunk.type, 4);
    sum = crc32(sum, data.data(), static_cast<uInt>(data.size()));
    return sum == readBe32(crc);
}

bool validDepth(std::uint8_t colourType, std::uint8_t depth) {
    switch (colourType) {
        case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
        case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
        case 2:
        case 4:
        case 6: return depth == 8 || depth == 16;
        default: return false;
    }
}

int samplesPerPixel(std::uint8_t colourType) {
    switch (colourType) {
        case 2: return 3;
        case 4: return 2;
        case 6: return 4;
        default: return 1;
    }
}

// Everything needed to turn a row's bytes into pixels.
struct PngLayout {
    PngHeader header;
    int format = 0;
    std::uint32_t bitsPerPixel = 0;
    std::uint32_t filterStep = 0;  // bytes between a byte and the one its filters look back to
    // Blue, green, red, alpha for each index (past the palette: 0 0 0 0).
    std::uint8_t palette[256][4] = {};
    std::uint16_t transparent[3] = {};  // the transparent grey or RGB, at the samples' depth
    std::uint64_t idatAt = 0;           // the first IDAT chunk
};

std::uint64_t rowBytesOf(const PngLayout& layout, std::uint64_t width) {
    return (width * layout.bitsPerPixel + 7) / 8;
}

bool fail(std::string* why, const std::string& reason) {
    if (why) *why = reason;
    return false;
}

// The chunks up to the first IDAT, into `layout`.
bool readLayout(const ByteSource& file, PngLayout& layout, std::string* why) {
    std::uint8_t signature[8];
    if (file.size < 8 || !readBytes(file, 0, 8, signature) || std::memcmp(signature, kSignature, 8) != 0)
        return fail(why, "no PNG signature");
    PngHeader& h = layout.header;
    Chunk chunk;
    std::vector<std::uint8_t> data;
    if (!readChunkHead(file, 8, chunk) || !isType(chunk.type, "IHDR") || chunk.length != 13)
        return fail(why, "no header chunk (IHDR) after the signature");
    if (!readChunkData(file, chunk, data)) return fail(why, "its header chunk (IHDR) is damaged (checksum)");
    h.width = readBe32(data.data());
    h.height = readBe32(data.data() + 4);
    h.depth = data[8];
    h.colourType = data[9];
    h.interlace = data[12];
    if (h.width == 0 || h.height == 0 || h.width > 0x7FFFFFFFu || h.height > 0x7FFFFFFFu)
        return fail(why, "a picture of " + std::to_string(h.width) + " x " + std::to_string(h.height) + " pixels");
    if (!validDepth(h.colourType, h.depth))
        return fail(why, "colour type " + std::to_string(h.colourType) + " with " + std::to_string(h.depth) +
                             " bits a sample, which PNG does not have");
    if (data[10] != 0 || data[11] != 0 || h.interlace > 1)
        return fail(why, "a compression, filter or interlace method PNG does not have (" + std::to_string(data[10]) +
                             ", " + std::to_string(data[11]) + ", " + std::to_string(h.interlace) + ")");

    bool seenPalette = false;
    for (std::uint64_t at = chunk.end();; at = chunk.end()) {
        if (!readChunkHead(file, at, chunk)) return fail(why, "cut short before its pixels (no IDAT chunk)");
        if (isType(chunk.type, "IDAT")) break;
        if (isType(chunk.type, "IEND")) return fail(why, "no pixels (no IDAT chunk)");
        if (isType(chunk.type, "PLTE")) {
            if (!readChunkData(file, chunk, data)) return fail(why, "its palette (PLTE) is damaged (checksum)");
            if (data.empty() || data.size() % 3 != 0 || data.size() > 3 * 256)
                return fail(why, "a palette of " + std::to_string(data.size()) + " bytes");
            h.paletteEntries = static_cast<std::uint32_t>(data.size() / 3);
            for (std::uint32_t i = 0; i < h.paletteEntries; ++i) {
                layout.palette[i][0] = data[3 * i + 2];
                layout.palette[i][1] = data[3 * i + 1];
                layout.palette[i][2] = data[3 * i];
                layout.palette[i][3] = 255;
            }
            seenPalette = true;
        } else if (isType(chunk.type, "tRNS")) {
            if (!readChunkData(file, chunk, data)) return fail(why, "its transparency (tRNS) is damaged (checksum)");
            // Where the chunk does not fit the colour type, it is ignored,
            // as other decoders ignore it.
            if (h.colourType == 0 && data.size() == 2) {
                layout.transparent[0] = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
                h.transparency = true;
            } else if (h.colourType == 2 && data.size() == 6) {
                for (int c = 0; c < 3; ++c)
                    layout.transparent[c] = static_cast<std::uint16_t>((data[2 * c] << 8) | data[2 * c + 1]);
                h.transparency = true;
            } else if (h.colourType == 3 && seenPalette && data.size() <= h.paletteEntries) {
                for (std::size_t i = 0; i < data.size(); ++i) layout.palette[i][3] = data[i];
                h.transparency = true;
            }
        } else if ((chunk.type[0] & 0x20) == 0) {
            // A critical chunk this reader does not know: the picture
            // cannot be read right without it.
            return fail(why, "a critical chunk of a kind not read (" + typeText(chunk.type) + ")");
        }
    }
    if (h.colourType == 3 && !seenPalette) return fail(why, "a palette picture without a palette (PLTE)");
    layout.idatAt = chunk.at;
    layout.format = pngPixelFormat(h);
    layout.bitsPerPixel = static_cast<std::uint32_t>(samplesPerPixel(h.colourType)) * h.depth;
    layout.filterStep = std::max<std::uint32_t>(1, layout.bitsPerPixel / 8);
    // A QIV file's length field holds the pixels' bytes in 32 bits.
    if (static_cast<std::uint64_t>(h.width) * h.height * 4 > UINT32_MAX)
        return fail(why, "too large for a QIV file: " + std::to_string(h.width) + " x " + std::to_string(h.height) +
                             " pixels");
    return true;
}

// The compressed pixels, read from one IDAT chunk after the other and
// inflated a row at a time.
struct Inflater {
    const ByteSource* file = nullptr;
    std::uint64_t firstChunk = 0;
    Chunk chunk;                // the IDAT chunk being read
    std::uint64_t left = 0;     // of its data, not read yet
    uLong sum = 0;              // its checksum so far
    bool summed = false;        // its checksum is checked
    bool ended = false;         // no IDAT chunk follows
    std::vector<std::uint8_t> input;
    z_stream z{};
    bool live = false;

    Inflater() = default;
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    ~Inflater() {
        if (live) inflateEnd(&z);
    }
};

bool startInflater(Inflater& in, const ByteSource& file, std::uint64_t firstChunk) {
    in.file = &file;
    in.firstChunk = firstChunk;
    in.ended = false;
    in.input.resize(kInputBytes);
    if (!readChunkHead(file, firstChunk, in.chunk)) return false;
    in.left = in.chunk.length;
    in.sum = crc32(0, in.chunk.type, 4);
    in.summed = false;
    in.z.next_in = nullptr;
    in.z.avail_in = 0;
    if (in.live) return inflateReset(&in.z) == Z_OK;
    in.z.zalloc = Z_NULL;
    in.z.zfree = Z_NULL;
    in.z.opaque = Z_NULL;
    in.live = inflateInit(&in.z) == Z_OK;
    return in.live;
}

// Checks the current IDAT chunk's checksum, once all of its data is read.
bool checkChunkSum(Inflater& in, std::string& why) {
    if (in.summed) return true;
    std::uint8_t crc[4];
    if (!readBytes(*in.file, in.chunk.dataAt() + in.chunk.length, 4, crc)) {
        why = "cut short within its pixels";
        return false;
    }
    if (readBe32(crc) != in.sum) {
        why = "its pixels are damaged (an IDAT chunk's checksum)";
        return false;
    }
    in.summed = true;
    return true;
}

// Gives zlib the next piece of compressed bytes: false when none is left
// or the file is damaged (`why` says which).
bool refill(Inflater& in, std::string& why) {
    while (in.left == 0) {
        if (!checkChunkSum(in, why)) return false;
        Chunk next;
        if (!readChunkHead(*in.file, in.chunk.end(), next) || !isType(next.type, "IDAT")) {
            in.ended = true;
            why = "its pixels end before its last row";
            return false;
        }
        in.chunk = next;
        in.left = next.length;
        in.sum = crc32(0, next.type, 4);
        in.summed = false;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in.left, in.input.size()));
    const std::uint64_t at = in.chunk.dataAt() + (in.chunk.length - in.left);
    if (!readBytes(*in.file, at, n, in.input.data())) {
        why = "cut short within its pixels";
        return false;
    }
    in.sum = crc32(in.sum, in.input.data(), static_cast<uInt>(n));
    in.left -= n;
    in.z.next_in = in.input.data();
    in.z.avail_in = static_cast<uInt>(n);
    return true;
}

// Inflates exactly `size` bytes into `out`.
bool inflateBytes(Inflater& in, std::uint8_t* out, std::size_t size, std::string& why) {
    in.z.next_out = out;
    in.z.avail_out = static_cast<uInt>(size);
    while (in.z.avail_out > 0) {
        if (in.z.avail_in == 0 && !refill(in, why)) return false;
        const int status = inflate(&in.z, Z_NO_FLUSH);
        if (status == Z_STREAM_END && in.z.avail_out > 0) {
            why = "its pixels end before its last row";
            return false;
        }
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            why = std::string("its compressed pixels are damaged (") + (in.z.msg ? in.z.msg : "zlib") + ")";
            return false;
        }
    }
    // A chunk whose data is all read is checked now: the last one may end
    // with the last row.
    return in.left != 0 || in.z.avail_in != 0 || checkChunkSum(in, why);
}

inline std::uint8_t paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    const int p = a + b - c;
    const int pa = p > a ? p - a : a - p;
    const int pb = p > b ? p - b : b - p;
    const int pc = p > c ? p - c : c - p;
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// Undoes the row's filter in place; `prior` is the row above (zeros for
// the first row of a pass).
bool unfilter(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prior, std::size_t size, std::size_t step,
              std::string& why) {
    switch (filter) {
        case 0: break;
        case 1:
            for (std::size_t i = step; i < size; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - step]);
            break;
        case 2:
            for (std::size_t i = 0; i < size; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prior[i]);
            break;
        case 3:
            for (std::size_t i = 0; i < step && i < size; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prior[i] / 2);
            for (std::size_t i = step; i < size; ++i)
                row[i] = static_cast<std::uint8_t>(row[i] + ((row[i - step] + prior[i]) >> 1));
            break;
        case 4:
            for (std::size_t i = 0; i < step && i < size; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prior[i]);
            for (std::size_t i = step; i < size; ++i)
                row[i] = static_cast<std::uint8_t>(row[i] + paeth(row[i - step], prior[i], prior[i - step]));
            break;
        default:
            why = "a row filter of type " + std::to_string(filter) + ", which PNG does not have";
            return false;
    }
    return true;
}

// A sample of fewer than 8 bits, at pixel `x` of a packed row.
inline unsigned packedSample(const std::uint8_t* row, std::uint64_t x, unsigned depth) {
    const std::uint64_t bit = x * depth;
    return (row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
}

// Turns `width` pixels of an unfiltered row into delivered pixels.
void expandRow(const PngLayout& layout, const std::uint8_t* row, std::uint64_t width, std::uint8_t* out) {
    const PngHeader& h = layout.header;
    const bool wide = h.depth == 16;
    const std::size_t n = static_cast<std::size_t>(width);
    switch (h.colourType) {
        case 0: {
            if (h.depth == 8 && !h.transparency) {
                std::memcpy(out, row, n);
                break;
            }
            const unsigned scale = h.depth < 8 ? 255u / ((1u << h.depth) - 1) : 1u;
            for (std::size_t x = 0; x < n; ++x) {
                unsigned value, grey;
                if (wide) {
                    value = (row[2 * x] << 8) | row[2 * x + 1];
                    grey = row[2 * x];
                } else if (h.depth == 8) {
                    value = grey = row[x];
                } else {
                    value = packedSample(row, x, h.depth);
                    grey = value * scale;
                }
                if (!h.transparency) {
                    out[x] = static_cast<std::uint8_t>(grey);
                } else {
                    std::uint8_t* p = out + 4 * x;
                    p[0] = p[1] = p[2] = static_cast<std::uint8_t>(grey);
                    p[3] = value == layout.transparent[0] ? 0 : 255;
                }
            }
            break;
        }
        case 2: {
            if (!wide && !h.transparency) {
                swapRedAndBlue(out, row, n);
                break;
            }
            const std::size_t step = wide ? 6 : 3, hi = wide ? 2 : 1;
            for (std::size_t x = 0; x < n; ++x) {
                const std::uint8_t* s = row + step * x;
                std::uint8_t* p = out + static_cast<std::size_t>(layout.format) * x;
                p[0] = s[2 * hi];
                p[1] = s[hi];
                p[2] = s[0];
                if (h.transparency) {
                    const bool match = wide ? ((s[0] << 8) | s[1]) == layout.transparent[0] &&
                                                  ((s[2] << 8) | s[3]) == layout.transparent[1] &&
                                                  ((s[4] << 8) | s[5]) == layout.transparent[2]
                                            : s[0] == layout.transparent[0] && s[1] == layout.transparent[1] &&
                                                  s[2] == layout.transparent[2];
                    p[3] = match ? 0 : 255;
                }
            }
            break;
        }
        case 3: {
            const std::size_t format = static_cast<std::size_t>(layout.format);
            for (std::size_t x = 0; x < n; ++x) {
                const unsigned index = h.depth == 8 ? row[x] : packedSample(row, x, h.depth);
                std::memcpy(out + format * x, layout.palette[index], format);
            }
            break;
        }
        case 4: {
            const std::size_t step = wide ? 4 : 2, hi = wide ? 2 : 1;
            for (std::size_t x = 0; x < n; ++x) {
                const std::uint8_t* s = row + step * x;
                std::uint8_t* p = out + 4 * x;
                p[0] = p[1] = p[2] = s[0];
                p[3] = s[hi];
            }
            break;
        }
        case 6: {
            if (!wide) {
                // Red and blue change places within each 4-byte pixel.
                for (std::size_t x = 0; x < n; ++x) {
                    std::uint32_t v;
                    std::memcpy(&v, row + 4 * x, 4);
                    v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
                    std::memcpy(out + 4 * x, &v, 4);
                }
                break;
            }
            const std::size_t step = wide ? 8 : 4, hi = wide ? 2 : 1;
            for (std::size_t x = 0; x < n; ++x) {
                const std::uint8_t* s = row + step * x;
                std::uint8_t* p = out + 4 * x;
                p[0] = s[2 * hi];
                p[1] = s[hi];
                p[2] = s[0];
                p[3] = s[3 * hi];
            }
            break;
        }
        default:
            break;
    }
}

// The decoder of one picture: its layout, the inflater and the rows
// around the one being decoded.
struct PngRows {
    std::unique_ptr<ByteSource> file;
    PngLayout layout;
    Inflater inflater;
    std::vector<std::uint8_t> row, prior;  // a filter byte and the row's bytes; the row above
    std::uint64_t nextRow = 0;
    PixelBuffer whole;  // the whole picture, once it had to be decoded so
    std::string failure;
};

// Decodes the next row of `width` pixels (of a pass, or of the picture)
// into `out`.
bool decodeRow(PngRows& png, std::uint64_t width, std::uint8_t* out) {
    const std::size_t bytes = static_cast<std::size_t>(rowBytesOf(png.layout, width));
    if (!inflateBytes(png.inflater, png.row.data(), bytes + 1, png.failure)) return false;
    if (!unfilter(png.row[0], png.row.data() + 1, png.prior.data(), bytes, png.layout.filterStep, png.failure))
        return false;
    expandRow(png.layout, png.row.data() + 1, width, out);
    std::memcpy(png.prior.data(), png.row.data() + 1, bytes);
    return true;
}

bool restart(PngRows& png) {
    png.nextRow = 0;
    std::fill(png.prior.begin(), png.prior.end(), 0);
    if (!startInflater(png.inflater, *png.file, png.layout.idatAt)) {
        png.failure = "its pixels cannot be read";
        return false;
    }
    return true;
}

// The seven passes of an interlaced picture: where each starts and its steps.
struct Pass {
    std::uint32_t x, y, dx, dy;
};
constexpr Pass kPasses[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                             {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

// Decodes the whole picture into `whole`, every pass of an interlaced one
// put in its place.
bool decodeWhole(PngRows& png) {
    const PngHeader& h = png.layout.header;
    const std::size_t format = static_cast<std::size_t>(png.layout.format);
    const std::uint64_t rowBytes = std::uint64_t{h.width} * format;
    png.whole = allocatePixels(rowBytes * h.height);
    if (!hasPixels(png.whole)) {
        png.failure = "too large to decode in memory: " + std::to_string(h.width) + " x " + std::to_string(h.height);
        return false;
    }
    if (!restart(png)) return false;
    std::uint8_t* base = png.whole.data.get();
    if (h.interlace == 0) {
        for (std::uint64_t y = 0; y < h.height; ++y)
            if (!decodeRow(png, h.width, base + y * rowBytes)) return false;
        return true;
    }
    std::vector<std::uint8_t> passRow(static_cast<std::size_t>(rowBytes));
    for (const Pass& pass : kPasses) {
        if (h.width <= pass.x || h.height <= pass.y) continue;
        const std::uint64_t width = (h.width - pass.x + pass.dx - 1) / pass.dx;
        const std::uint64_t height = (h.height - pass.y + pass.dy - 1) / pass.dy;
        std::fill(png.prior.begin(), png.prior.end(), 0);
        for (std::uint64_t r = 0; r < height; ++r) {
            if (!decodeRow(png, width, passRow.data())) return false;
            std::uint8_t* target = base + (pass.y + r * pass.dy) * rowBytes + pass.x * format;
            for (std::uint64_t i = 0; i < width; ++i)
                std::memcpy(target + i * pass.dx * format, passRow.data() + i * format, format);
        }
    }
    return true;
}

bool readPngRows(PngRows& png, std::uint64_t first, std::uint64_t count, std::uint8_t* out) {
    const PngHeader& h = png.layout.header;
    const std::uint64_t rowBytes = std::uint64_t{h.width} * static_cast<std::uint64_t>(png.layout.format);
    if (!hasPixels(png.whole) && first != png.nextRow) {
        // Rows asked for out of order: the whole picture, once.
        if (!decodeWhole(png)) return false;
    }
    if (hasPixels(png.whole)) {
        std::memcpy(out, png.whole.data.get() + first * rowBytes, static_cast<std::size_t>(count * rowBytes));
        return true;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!decodeRow(png, h.width, out + i * rowBytes)) {
            png.nextRow = UINT64_MAX;  // the stream's place is lost: start again next time
            return false;
        }
        ++png.nextRow;
    }
    return true;
}

}  // namespace

int pngPixelFormat(const PngHeader& header) {
    if (header.colourType == 4 || header.colourType == 6 || header.transparency) return 4;
    return header.colourType == 0 ? 1 : 3;
}

std::string pngKindText(const PngHeader& header) {
    std::string kind;
    switch (header.colourType) {
        case 0: kind = "grey"; break;
        case 2: kind = "RGB"; break;
        case 3: kind = "palette of " + std::to_string(header.paletteEntries) + " colours"; break;
        case 4: kind = "grey with alpha"; break;
        case 6: kind = "RGB with alpha"; break;
        default: kind = "colour type " + std::to_string(header.colourType); break;
    }
    if (header.transparency) kind += " with a transparent colour (tRNS)";
    kind += ", " + std::to_string(header.depth) + (header.depth == 1 ? " bit" : " bits") + " a sample";
    if (header.interlace == 1) kind += ", interlaced";
    return kind;
}

bool readPngHeader(const ByteSource& file, PngHeader& header, std::string* why) {
    auto layout = std::make_unique<PngLayout>();
    const bool read = readLayout(file, *layout, why);
    header = layout->header;
    return read;
}

bool readPng(std::unique_ptr<ByteSource> file, SourceImage& image, std::string* why) {
    image.width = 0;
    image.height = 0;
    image.file = file->identity;
    auto png = std::make_unique<PngRows>();
    if (!readLayout(*file, png->layout, why)) {
        image.width = static_cast<std::int32_t>(std::min<std::uint32_t>(png->layout.header.width, INT32_MAX));
        image.height = static_cast<std::int32_t>(std::min<std::uint32_t>(png->layout.header.height, INT32_MAX));
        return false;
    }
    const PngHeader& h = png->layout.header;
    image.width = static_cast<std::int32_t>(h.width);
    image.height = static_cast<std::int32_t>(h.height);
    const std::size_t bytes = static_cast<std::size_t>(rowBytesOf(png->layout, h.width));
    png->row.resize(bytes + 1);
    png->prior.resize(bytes);
    png->file = std::move(file);
    if (!restart(*png) || (h.interlace == 1 && !decodeWhole(*png))) return fail(why, png->failure);
    image.format = png->layout.format;
    image.topRowFirst = true;
    const std::string* failure = &png->failure;
    image.rows = rowsFrom<PngRows, readPngRows>(std::move(png));
    image.rows.failure = failure;
    return true;
}
