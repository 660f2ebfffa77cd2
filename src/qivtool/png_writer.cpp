#include "qivtool/png_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

struct PngZlib {
    z_stream stream{};
};

void PngZlibEnd::operator()(PngZlib* z) const {
    deflateEnd(&z->stream);
    delete z;
}

namespace {

constexpr std::size_t kChunkData = 256 * 1024;
constexpr std::uint32_t kLargest = 0x7FFFFFFFu;  // what a PNG's width or height may be

void putBig32(char* at, std::uint32_t value) {
    at[0] = static_cast<char>(value >> 24);
    at[1] = static_cast<char>(value >> 16);
    at[2] = static_cast<char>(value >> 8);
    at[3] = static_cast<char>(value);
}

std::uint32_t crcOf(const char* bytes, std::size_t size) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib counts in uInt: a chunk is far below it.
    return static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(bytes), static_cast<uInt>(size)));
}

// Bytes to the sink; a false from it is the sink's failure, told apart.
bool send(PngStream& png, const char* bytes, std::size_t size) {
    if (png.sink(png.context, bytes, size)) return true;
    png.sinkFailed = true;
    return false;
}

// One whole chunk: length, type, data, checksum.
bool sendChunk(PngStream& png, const char* type, const char* data, std::size_t size) {
    std::string chunk(12 + size, '\0');
    putBig32(&chunk[0], static_cast<std::uint32_t>(size));
    std::memcpy(&chunk[4], type, 4);
    if (size > 0) std::memcpy(&chunk[8], data, size);
    putBig32(&chunk[8 + size], crcOf(&chunk[4], 4 + size));
    return send(png, chunk.data(), chunk.size());
}

// The IDAT chunk zlib has filled so far, sent; the next one begun.
bool sendIdat(PngStream& png) {
    z_stream& z = png.zlib->stream;
    const std::size_t used = kChunkData - z.avail_out;
    char* chunk = png.chunk.data();
    putBig32(chunk, static_cast<std::uint32_t>(used));
    putBig32(chunk + 8 + used, crcOf(chunk + 4, 4 + used));
    if (!send(png, chunk, 12 + used)) return false;
    z.next_out = reinterpret_cast<Bytef*>(chunk + 8);
    z.avail_out = static_cast<uInt>(kChunkData);
    return true;
}

// Deflates what the stream was given (`flush`: Z_NO_FLUSH or Z_FINISH),
// sending every chunk that fills.
bool deflateInto(PngStream& png, int flush) {
    z_stream& z = png.zlib->stream;
    for (;;) {
        const int status = deflate(&z, flush);
        if (status == Z_STREAM_ERROR) return false;
        const bool full = z.avail_out == 0;
        if ((full || (flush == Z_FINISH && status == Z_STREAM_END && z.avail_out < kChunkData)) && !sendIdat(png))
            return false;
        if (flush == Z_FINISH ? status == Z_STREAM_END : (z.avail_in == 0 && !full)) return true;
    }
}

// Once enough is deflated to tell: a picture whose first 64 KiB deflate
// to more than nine tenths of their bytes is stored from there on. What
// zlib has written out is counted with what it holds ready to write; up to
// 16384 bytes it took may still wait as literals of a block not yet ended.
constexpr uLong kJudgedAfter = 64 * 1024;
constexpr uLong kUnwrittenAtMost = 16384;
bool judge(PngStream& png) {
    z_stream& z = png.zlib->stream;
    if (png.judged || z.total_in < kJudgedAfter) return true;
    png.judged = true;
    unsigned pending = 0;
    int bits = 0;
    if (deflatePending(&z, &pending, &bits) != Z_OK) return true;
    if ((z.total_out + pending) * 10 <= (z.total_in - kUnwrittenAtMost) * 9) return true;
    for (;;) {
        const int status = deflateParams(&z, Z_NO_COMPRESSION, Z_DEFAULT_STRATEGY);
        if (status == Z_OK) return true;
        // The block ended at the old level needs room: the chunk goes.
        if (status != Z_BUF_ERROR || !sendIdat(png)) return false;
    }
}

// Before anything is deflated, the first rows given (up to 16 KiB of them,
// at least 1 KiB) as Up filters them: bytes spread as evenly as noise's
// (more than 7.5 bits of entropy each, where smooth pictures have 1 to 5)
// are stored from the start.
bool lookLikeNoise(const std::uint8_t* rows, std::size_t rowBytes, std::uint32_t count) {
    constexpr std::size_t kSample = 16 * 1024, kLeast = 1024;
    std::uint32_t seen[256] = {};
    std::size_t n = 0;
    for (std::uint32_t y = 0; y < count && n < kSample; ++y) {
        const std::uint8_t* row = rows + static_cast<std::size_t>(y) * rowBytes;
        const std::uint8_t* above = y == 0 ? nullptr : row - rowBytes;
        for (std::size_t x = 0; x < rowBytes && n < kSample; ++x, ++n)
            ++seen[static_cast<std::uint8_t>(row[x] - (above ? above[x] : 0))];
    }
    if (n < kLeast) return false;
    double bits = 0;
    for (const std::uint32_t c : seen)
        if (c) bits -= c * std::log2(static_cast<double>(c) / static_cast<double>(n));
    return bits / static_cast<double>(n) > 7.5;
}

bool appendTo(void* context, const char* bytes, std::size_t size) {
    static_cast<std::string*>(context)->append(bytes, size);
    return true;
}

}  // namespace

bool beginPng(PngStream& png, std::uint32_t width, std::uint32_t height, int channels, PngSink sink, void* context) {
    if (width == 0 || height == 0 || width > kLargest || height > kLargest || (channels != 3 && channels != 4))
        return false;
    png.width = width;
    png.height = height;
    png.channels = channels;
    png.rowsDone = 0;
    png.sink = sink;
    png.context = context;
    png.sinkFailed = false;
    png.judged = false;
    const std::size_t rowBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    png.above.assign(rowBytes, 0);
    png.row.assign(rowBytes + 1, 0);
    png.chunk.assign(12 + kChunkData, 0);
    std::memcpy(png.chunk.data() + 4, "IDAT", 4);
    png.zlib.reset(new (std::nothrow) PngZlib);
    if (!png.zlib || deflateInit(&png.zlib->stream, Z_BEST_SPEED) != Z_OK) {
        png.zlib.reset();
        return false;
    }
    png.zlib->stream.next_out = reinterpret_cast<Bytef*>(png.chunk.data() + 8);
    png.zlib->stream.avail_out = static_cast<uInt>(kChunkData);
    static const char kSignature[] = "\x89PNG\r\n\x1a\n";
    char header[13];
    putBig32(header, width);
    putBig32(header + 4, height);
    header[8] = 8;                         // bits a channel
    header[9] = channels == 4 ? 6 : 2;     // RGBA or RGB
    header[10] = header[11] = header[12] = 0;  // deflate, adaptive filters, not interlaced
    return send(png, kSignature, 8) && sendChunk(png, "IHDR", header, sizeof header);
}

bool addPngRows(PngStream& png, const std::uint8_t* rows, std::uint32_t count) {
    if (!png.zlib || count > png.height - png.rowsDone) return false;
    const std::size_t rowBytes = png.above.size();
    z_stream& z = png.zlib->stream;
    if (!png.judged && z.total_in == 0 && count > 0 && lookLikeNoise(rows, rowBytes, count)) {
        png.judged = true;
        if (deflateParams(&z, Z_NO_COMPRESSION, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* row = rows + i * rowBytes;
        std::uint8_t* out = png.row.data();
        out[0] = 2;  // Up
        const std::uint8_t* above = png.above.data();
        for (std::size_t x = 0; x < rowBytes; ++x) out[1 + x] = static_cast<std::uint8_t>(row[x] - above[x]);
        std::memcpy(png.above.data(), row, rowBytes);
        // A row may pass zlib's count of a call (4 GiB): given in pieces.
        for (std::size_t from = 0; from < rowBytes + 1;) {
            const std::size_t piece = std::min<std::size_t>(rowBytes + 1 - from, 1u << 30);
            z.next_in = out + from;
            z.avail_in = static_cast<uInt>(piece);
            if (!deflateInto(png, Z_NO_FLUSH)) return false;
            from += piece;
        }
        if (!judge(png)) return false;
    }
    png.rowsDone += count;
    return true;
}

bool endPng(PngStream& png) {
    if (!png.zlib || png.rowsDone != png.height) return false;
    png.zlib->stream.next_in = nullptr;
    png.zlib->stream.avail_in = 0;
    if (!deflateInto(png, Z_FINISH)) return false;
    png.zlib.reset();
    return sendChunk(png, "IEND", nullptr, 0);
}

bool encodePng(const std::uint8_t* pixels, int width, int height, int channels, std::string& png) {
    png.clear();
    if (width <= 0 || height <= 0) return false;
    PngStream stream;
    return beginPng(stream, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), channels, appendTo,
                    &png) &&
           addPngRows(stream, pixels, static_cast<std::uint32_t>(height)) && endPng(stream);
}
