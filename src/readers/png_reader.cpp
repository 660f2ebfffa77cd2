#include "readers/png_reader.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/count_text.h"
#include "readers/dib_convert.h"
#include "readers/png_filters.h"
#include "readers/spill_store.h"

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

// The file read a block at a time from where the chunks are: chunk heads,
// small chunks, compressed pixels and checksums all come from the block,
// so that many small chunks cost no read each.
struct BlockReader {
    const ByteSource* file = nullptr;
    PixelBuffer block;
    std::uint64_t blockAt = 0;
    std::size_t blockSize = 0;
};

bool startBlockReader(BlockReader& reader, const ByteSource& file) {
    reader.file = &file;
    reader.blockSize = 0;
    if (!hasPixels(reader.block)) reader.block = allocatePixels(kInputBytes);
    return hasPixels(reader.block);
}

// The `n` bytes at `at` (n at most kInputBytes), read into the block where
// they are not there yet; null when the file does not hold them.
const std::uint8_t* bytesAt(BlockReader& reader, std::uint64_t at, std::size_t n) {
    if (at >= reader.blockAt && at - reader.blockAt <= reader.blockSize && reader.blockSize - (at - reader.blockAt) >= n)
        return reader.block.data.get() + (at - reader.blockAt);
    const ByteSource& file = *reader.file;
    if (at > file.size || file.size - at < n) return nullptr;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kInputBytes, file.size - at));
    reader.blockSize = 0;
    if (!readBytes(file, at, want, reader.block.data.get())) return nullptr;
    reader.blockAt = at;
    reader.blockSize = want;
    return reader.block.data.get();
}

// How reading a chunk's head went.
enum class ChunkHead { Read, NoRoom, TooLong, CutShort };

ChunkHead readChunkHead(BlockReader& reader, std::uint64_t at, Chunk& chunk) {
    const ByteSource& file = *reader.file;
    if (at > file.size || file.size - at < 12) return ChunkHead::NoRoom;
    const std::uint8_t* head = bytesAt(reader, at, 8);
    if (!head) return ChunkHead::NoRoom;
    chunk.at = at;
    chunk.length = readBe32(head);
    std::memcpy(chunk.type, head + 4, 4);
    // A length beyond 2^31 - 1 is invalid; the file must hold the chunk.
    if (chunk.length > 0x7FFFFFFFu) return ChunkHead::TooLong;
    if (chunk.length > file.size - at - 12) return ChunkHead::CutShort;
    return ChunkHead::Read;
}

// Why the file does not go on with a chunk where it should: `noRoom` where
// there is none (or the chunk is whole but of another kind).
std::string chunkHeadText(ChunkHead status, const Chunk& chunk, const char* noRoom) {
    switch (status) {
        case ChunkHead::TooLong:
            return "a chunk (" + typeText(chunk.type) + ") of " + std::to_string(chunk.length) +
                   " bytes, beyond PNG's limit of 2147483647";
        case ChunkHead::CutShort: return "cut short within its " + typeText(chunk.type) + " chunk";
        case ChunkHead::NoRoom:
        case ChunkHead::Read: break;
    }
    return noRoom;
}

// A small chunk's data (at most kInputBytes - 4 bytes), its checksum checked.
const std::uint8_t* readChunkData(BlockReader& reader, const Chunk& chunk) {
    const std::uint8_t* data = bytesAt(reader, chunk.dataAt(), chunk.length + 4u);
    if (!data) return nullptr;
    uLong sum = crc32(0, chunk.type, 4);
    sum = crc32(sum, data, static_cast<uInt>(chunk.length));
    return sum == readBe32(data + chunk.length) ? data : nullptr;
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
    // Blue, green, red, alpha for each index; past the palette, opaque
    // black, as other decoders give it (with or without tRNS).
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
bool readLayout(BlockReader& reader, PngLayout& layout, std::string* why) {
    const std::uint8_t* signature = bytesAt(reader, 0, 8);
    if (!signature || std::memcmp(signature, kSignature, 8) != 0) return fail(why, "no PNG signature");
    PngHeader& h = layout.header;
    Chunk chunk;
    if (readChunkHead(reader, 8, chunk) != ChunkHead::Read || !isType(chunk.type, "IHDR") || chunk.length != 13)
        return fail(why, "no header chunk (IHDR) after the signature");
    const std::uint8_t* data = readChunkData(reader, chunk);
    if (!data) return fail(why, "its header chunk (IHDR) is damaged (checksum)");
    h.width = readBe32(data);
    h.height = readBe32(data + 4);
    h.depth = data[8];
    h.colourType = data[9];
    h.interlace = data[12];
    const std::uint8_t compression = data[10], filter = data[11];
    if (h.width == 0 || h.height == 0 || h.width > 0x7FFFFFFFu || h.height > 0x7FFFFFFFu)
        return fail(why, "a picture of " + std::to_string(h.width) + " x " + std::to_string(h.height) + " pixels");
    if (!validDepth(h.colourType, h.depth))
        return fail(why, "colour type " + std::to_string(h.colourType) + " with " + countText(h.depth, "bit", "bits") +
                             " a sample, which PNG does not have");
    if (compression != 0 || filter != 0 || h.interlace > 1)
        return fail(why, "a compression, filter or interlace method PNG does not have (" + std::to_string(compression) +
                             ", " + std::to_string(filter) + ", " + std::to_string(h.interlace) + ")");

    for (auto& entry : layout.palette) entry[3] = 255;
    bool seenPalette = false;
    for (std::uint64_t at = chunk.end();; at = chunk.end()) {
        const ChunkHead head = readChunkHead(reader, at, chunk);
        if (head != ChunkHead::Read)
            return fail(why, chunkHeadText(head, chunk, "cut short before its pixels (no IDAT chunk)"));
        if (isType(chunk.type, "IDAT")) break;
        if (isType(chunk.type, "IEND")) return fail(why, "no pixels (no IDAT chunk)");
        if (isType(chunk.type, "PLTE")) {
            if (seenPalette) return fail(why, "two palettes (PLTE chunks); a PNG has one at most");
            if (chunk.length == 0 || chunk.length % 3 != 0 || chunk.length > 3 * 256)
                return fail(why, "a palette of " + countText(chunk.length, "byte", "bytes") +
                                     " (PLTE); one holds 1 to 256 entries of 3 bytes");
            data = readChunkData(reader, chunk);
            if (!data) return fail(why, "its palette (PLTE) is damaged (checksum)");
            h.paletteEntries = chunk.length / 3;
            for (std::uint32_t i = 0; i < h.paletteEntries; ++i) {
                layout.palette[i][0] = data[3 * i + 2];
                layout.palette[i][1] = data[3 * i + 1];
                layout.palette[i][2] = data[3 * i];
                layout.palette[i][3] = 255;
            }
            seenPalette = true;
        } else if (isType(chunk.type, "tRNS")) {
            // Where the chunk does not fit the colour type, it is ignored,
            // as other decoders ignore it.
            const bool fits = (h.colourType == 0 && chunk.length == 2) || (h.colourType == 2 && chunk.length == 6) ||
                              (h.colourType == 3 && seenPalette && chunk.length <= h.paletteEntries);
            if (!fits) continue;
            data = readChunkData(reader, chunk);
            if (!data) return fail(why, "its transparency (tRNS) is damaged (checksum)");
            if (h.colourType == 3) {
                for (std::size_t i = 0; i < chunk.length; ++i) layout.palette[i][3] = data[i];
            } else {
                for (std::uint32_t c = 0; c < chunk.length / 2; ++c)
                    layout.transparent[c] = static_cast<std::uint16_t>((data[2 * c] << 8) | data[2 * c + 1]);
            }
            h.transparency = true;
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
// inflated a row at a time. The stream's two-byte zlib header is checked
// here and the deflate data behind it given to zlib raw: zlib then keeps no
// Adler-32 of the inflated bytes (a tenth of inflating's time), which the
// chunks' checksums make redundant (they cover every compressed byte), and
// which the rows, ending with the last row's bytes, would not reach anyway.
struct Inflater {
    BlockReader* reader = nullptr;
    Chunk chunk;             // the IDAT chunk being read
    std::uint64_t left = 0;  // of its data, not given to zlib yet
    uLong sum = 0;           // its checksum so far
    bool summed = false;     // its checksum is checked
    std::uint8_t head[2] = {};
    int headBytes = 0;        // of the zlib header, read so far
    std::uint64_t wanted = 0;  // inflated bytes the rows still take
    z_stream z{};
    bool live = false;

    Inflater() = default;
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    ~Inflater() {
        if (live) inflateEnd(&z);
    }
};

// Makes `chunk` the IDAT chunk being read, none of its data read yet.
void enterChunk(Inflater& in, const Chunk& chunk) {
    in.chunk = chunk;
    in.left = chunk.length;
    in.sum = crc32(0, chunk.type, 4);
    in.summed = false;
}

// Starts inflating from the IDAT chunk at `firstChunk` a stream of which
// the rows take `wanted` bytes.
bool startInflater(Inflater& in, BlockReader& reader, std::uint64_t firstChunk, std::uint64_t wanted) {
    in.reader = &reader;
    in.wanted = wanted;
    Chunk first;
    if (readChunkHead(reader, firstChunk, first) != ChunkHead::Read) return false;
    enterChunk(in, first);
    in.headBytes = 0;
    in.z.next_in = nullptr;
    in.z.avail_in = 0;
    if (in.live) return inflateReset(&in.z) == Z_OK;
    in.z.zalloc = Z_NULL;
    in.z.zfree = Z_NULL;
    in.z.opaque = Z_NULL;
    in.live = inflateInit2(&in.z, -MAX_WBITS) == Z_OK;
    return in.live;
}

// Takes the zlib header from the compressed bytes given, and checks it once
// both bytes are there (in the order and words zlib would).
bool takeZlibHead(Inflater& in, std::string& why) {
    while (in.headBytes < 2 && in.z.avail_in > 0) {
        in.head[in.headBytes++] = *in.z.next_in++;
        --in.z.avail_in;
    }
    if (in.headBytes < 2) return true;
    const unsigned method = in.head[0] & 0x0Fu, window = in.head[0] >> 4;
    const char* wrong = (in.head[0] * 256u + in.head[1]) % 31 != 0 ? "incorrect header check"
                        : method != Z_DEFLATED                      ? "unknown compression method"
                        : window > 7                                ? "invalid window size"
                                                                    : nullptr;
    if (wrong) {
        why = std::string("its compressed pixels are damaged (") + wrong + ")";
        return false;
    }
    if (in.head[1] & 0x20u) {
        why = "its compressed pixels ask for a preset dictionary, which PNG does not allow";
        return false;
    }
    return true;
}

// Checks the current IDAT chunk's checksum, once all of its data is read.
bool checkChunkSum(Inflater& in, std::string& why) {
    if (in.summed) return true;
    const std::uint8_t* crc = bytesAt(*in.reader, in.chunk.dataAt() + in.chunk.length, 4);
    if (!crc) {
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

// Takes the next piece of the current chunk's data that is not taken yet
// (as much of it as the block holds) into the chunk's checksum: `data` and
// `n` say where it is. False where the file ends first.
bool takePiece(Inflater& in, const std::uint8_t*& data, std::size_t& n, std::string& why) {
    const std::uint64_t at = in.chunk.dataAt() + (in.chunk.length - in.left);
    data = bytesAt(*in.reader, at, 1);
    if (!data) {
        why = "cut short within its pixels";
        return false;
    }
    const std::size_t held = in.reader->blockSize - static_cast<std::size_t>(at - in.reader->blockAt);
    n = static_cast<std::size_t>(std::min<std::uint64_t>(in.left, held));
    in.sum = crc32(in.sum, data, static_cast<uInt>(n));
    in.left -= n;
    return true;
}

// Gives zlib the next piece of compressed bytes: false when none is left
// or the file is damaged (`why` says which).
bool refill(Inflater& in, std::string& why) {
    while (in.left == 0) {
        if (!checkChunkSum(in, why)) return false;
        Chunk next;
        const ChunkHead head = readChunkHead(*in.reader, in.chunk.end(), next);
        if (head != ChunkHead::Read || !isType(next.type, "IDAT")) {
            why = chunkHeadText(head, next, "its pixels end before its last row");
            return false;
        }
        enterChunk(in, next);
    }
    const std::uint8_t* data;
    std::size_t n;
    if (!takePiece(in, data, n, why)) return false;
    in.z.next_in = const_cast<Bytef*>(data);
    in.z.avail_in = static_cast<uInt>(n);
    return true;
}

// Takes what is left of the current chunk's data into its checksum.
bool sumRestOfChunk(Inflater& in, std::string& why) {
    const std::uint8_t* data;
    std::size_t n;
    while (in.left > 0)
        if (!takePiece(in, data, n, why)) return false;
    return true;
}

// After the last row's bytes: the rest of the chunk they end in (what is
// left of the stream, its end and its Adler-32) and the IDAT chunks after
// it taken into their checksums, and the checksums checked. zlib is given
// nothing more.
bool finishChunk(Inflater& in, std::string& why) {
    in.z.next_in = nullptr;
    in.z.avail_in = 0;
    for (;;) {
        if (!sumRestOfChunk(in, why) || !checkChunkSum(in, why)) return false;
        Chunk next;
        if (readChunkHead(*in.reader, in.chunk.end(), next) != ChunkHead::Read || !isType(next.type, "IDAT")) return true;
        enterChunk(in, next);
    }
}

// Inflates exactly `size` bytes into `out`, at most the bytes still wanted.
bool inflateBytes(Inflater& in, std::uint8_t* out, std::size_t size, std::string& why) {
    if (size > in.wanted) {
        why = "its rows asked for more than its pixels hold";
        return false;
    }
    in.z.next_out = out;
    in.z.avail_out = 0;
    // zlib counts in 32 bits: a very wide row goes in pieces.
    for (std::size_t given = 0; given < size || in.z.avail_out > 0;) {
        if (in.z.avail_out == 0) {
            const std::size_t piece = std::min<std::size_t>(size - given, 1u << 30);
            in.z.avail_out = static_cast<uInt>(piece);
            given += piece;
        }
        if (in.z.avail_in == 0 && !refill(in, why)) return false;
        if (in.headBytes < 2) {
            if (!takeZlibHead(in, why)) return false;
            if (in.z.avail_in == 0) continue;
        }
        const int status = inflate(&in.z, Z_NO_FLUSH);
        if (status == Z_STREAM_END && in.z.avail_out > 0) {
            why = "its pixels end before its last row";
            return false;
        }
        if (status == Z_NEED_DICT) {
            why = "its compressed pixels ask for a preset dictionary, which PNG does not allow";
            return false;
        }
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            why = std::string("its compressed pixels are damaged (") + (in.z.msg ? in.z.msg : "zlib") + ")";
            return false;
        }
    }
    in.wanted -= size;
    if (in.wanted == 0) return finishChunk(in, why);
    // A chunk whose data is all given to zlib and taken by it is checked now.
    return in.left != 0 || in.z.avail_in != 0 || checkChunkSum(in, why);
}

// The inflated stream of a large picture, made on a thread of its own a
// few blocks ahead of the rows being undone, so that inflating (the cost no
// reader on zlib avoids) overlaps the filters, the expansion and the
// writing. The thread alone touches the inflater and the file while it
// lives; the rows take the bytes from a ring of blocks.
struct InflateAhead {
    static constexpr std::size_t kBlock = 256u << 10;
    static constexpr std::size_t kBlocks = 4;
    std::thread thread;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::uint8_t> ring;
    std::uint64_t total = 0;     // bytes the stream holds for the rows
    std::uint64_t produced = 0;  // inflated into the ring so far
    std::uint64_t consumed = 0;  // taken from it
    // A side waiting is woken only once what it waits for is there: the
    // thread for room for a whole block (`roomAt`, the bytes to be taken by
    // then), the rows for any bytes.
    bool threadWaits = false;
    bool rowsWait = false;
    std::uint64_t roomAt = 0;
    bool stop = false;
    bool failed = false;
    std::string failure;
};

// Stops the thread, if one runs.
void stopAhead(InflateAhead& ahead) {
    if (!ahead.thread.joinable()) return;
    {
        std::lock_guard<std::mutex> held(ahead.lock);
        ahead.stop = true;
    }
    ahead.changed.notify_all();
    ahead.thread.join();
}

// The thread: inflates the stream a block at a time into the ring.
void inflateAhead(InflateAhead& ahead, Inflater& in) {
    const std::uint64_t ringSize = ahead.ring.size();
    for (std::uint64_t at = 0; at < ahead.total;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(InflateAhead::kBlock, ahead.total - at));
        {
            // Room for the block: what is not yet taken stays.
            std::unique_lock<std::mutex> held(ahead.lock);
            ahead.roomAt = at + n > ringSize ? at + n - ringSize : 0;
            ahead.threadWaits = true;
            ahead.changed.wait(held, [&] { return ahead.stop || at + n - ahead.consumed <= ringSize; });
            ahead.threadWaits = false;
            if (ahead.stop) return;
        }
        std::string why;
        const bool inflated = inflateBytes(in, ahead.ring.data() + at % ringSize, n, why);
        bool wake;
        {
            std::lock_guard<std::mutex> held(ahead.lock);
            if (!inflated) {
                ahead.failed = true;
                ahead.failure = std::move(why);
            } else {
                at += n;
                ahead.produced = at;
            }
            wake = ahead.rowsWait;
        }
        if (wake) ahead.changed.notify_all();
        if (!inflated) return;
    }
}

// Takes `size` inflated bytes from the ring into `out`.
bool takeAhead(InflateAhead& ahead, std::uint8_t* out, std::size_t size, std::string& why) {
    const std::uint64_t ringSize = ahead.ring.size();
    while (size > 0) {
        std::uint64_t from, ready;
        {
            std::unique_lock<std::mutex> held(ahead.lock);
            ahead.rowsWait = true;
            ahead.changed.wait(held, [&] { return ahead.failed || ahead.produced > ahead.consumed; });
            ahead.rowsWait = false;
            if (ahead.produced == ahead.consumed) {
                why = ahead.failure;
                return false;
            }
            from = ahead.consumed;
            ready = ahead.produced - ahead.consumed;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({ready, size, ringSize - from % ringSize}));
        std::memcpy(out, ahead.ring.data() + from % ringSize, n);
        out += n;
        size -= n;
        bool wake;
        {
            std::lock_guard<std::mutex> held(ahead.lock);
            ahead.consumed += n;
            wake = ahead.threadWaits && ahead.consumed >= ahead.roomAt;
        }
        if (wake) ahead.changed.notify_all();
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
            // Whole 4-byte entries where there is alpha; without, each entry
            // is stored 4 bytes at a time, its fourth byte rewritten by the
            // next pixel's, and the last pixel alone.
            if (h.depth == 8 && layout.format == 4) {
                for (std::size_t x = 0; x < n; ++x) std::memcpy(out + 4 * x, layout.palette[row[x]], 4);
            } else if (h.depth == 8) {
                for (std::size_t x = 0; x + 1 < n; ++x) std::memcpy(out + 3 * x, layout.palette[row[x]], 4);
                std::memcpy(out + 3 * (n - 1), layout.palette[row[n - 1]], 3);
            } else {
                const std::size_t format = static_cast<std::size_t>(layout.format);
                for (std::size_t x = 0; x < n; ++x)
                    std::memcpy(out + format * x, layout.palette[packedSample(row, x, h.depth)], format);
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

// The seven passes of an interlaced picture: where each starts and its
// steps; a picture that is not interlaced has one pass, the first here.
struct Pass {
    std::uint32_t x, y, dx, dy;
};
constexpr Pass kWhole = {0, 0, 1, 1};
constexpr Pass kPasses[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                             {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

// The pixels across and the rows of `pass` in a picture of the header's
// size (none where the picture is too small to reach it).
void passSize(const PngHeader& h, const Pass& pass, std::uint64_t& width, std::uint64_t& height) {
    width = h.width > pass.x ? (h.width - pass.x + pass.dx - 1) / pass.dx : 0;
    height = h.height > pass.y ? (h.height - pass.y + pass.dy - 1) / pass.dy : 0;
}

// Where a pass's delivered pixels lie in the spill, and its size.
struct PassPlace {
    Pass pass{};
    std::uint64_t at = 0;
    std::uint64_t width = 0, height = 0;
};

// The decoder of one picture: its layout, the inflater and the rows
// around the one being decoded. Rows asked for in the order the file holds
// them come straight from the stream; otherwise (an interlaced picture,
// rows asked for in another order) every pass is decoded once into a spill
// and rows are gathered from there.
struct PngRows {
    std::unique_ptr<ByteSource> file;
    PngLayout layout;
    BlockReader reader;
    Inflater inflater;
    // A filter byte and the row's bytes; the row above, alike (its filter
    // byte unused): the two trade places after each row.
    PixelBuffer row, prior;
    std::uint64_t nextRow = 0;
    SpillStore spill;
    bool spilled = false;
    PassPlace places[7];
    int passes = 0;
    PixelBuffer band;  // delivered pass rows on their way to or from the spill
    std::uint64_t bandBytes = 0;
    std::string failure;
    // A large picture not interlaced is inflated ahead on a thread of its
    // own (where the machine has more than one core); `ahead` is live while
    // its thread runs.
    bool inflatesAhead = false;
    InflateAhead ahead;

    PngRows() = default;
    PngRows(const PngRows&) = delete;
    PngRows& operator=(const PngRows&) = delete;
    ~PngRows() { stopAhead(ahead); }
};

// Where the raw (filtered) bytes of the next rows come from.
bool inflateRows(PngRows& png, std::uint8_t* out, std::size_t size) {
    return png.ahead.thread.joinable() ? takeAhead(png.ahead, out, size, png.failure)
                                       : inflateBytes(png.inflater, out, size, png.failure);
}

// Decodes the next row of `width` pixels (of a pass, or of the picture)
// into `out`.
bool decodeRow(PngRows& png, std::uint64_t width, std::uint8_t* out) {
    const std::size_t bytes = static_cast<std::size_t>(rowBytesOf(png.layout, width));
    std::uint8_t* row = png.row.data.get();
    if (!inflateRows(png, row, bytes + 1)) return false;
    if (!unfilterRow(row[0], row + 1, png.prior.data.get() + 1, bytes, png.layout.filterStep)) {
        png.failure = "a row filter of type " + std::to_string(row[0]) + ", which PNG does not have";
        return false;
    }
    expandRow(png.layout, row + 1, width, out);
    std::swap(png.row, png.prior);
    return true;
}

// The inflated bytes of every row of every pass, filter bytes included.
std::uint64_t streamBytes(const PngLayout& layout) {
    const PngHeader& h = layout.header;
    std::uint64_t total = 0;
    for (int p = 0; p < (h.interlace ? 7 : 1); ++p) {
        std::uint64_t width, height;
        passSize(h, h.interlace ? kPasses[p] : kWhole, width, height);
        if (width > 0) total += height * (rowBytesOf(layout, width) + 1);
    }
    return total;
}

bool restart(PngRows& png) {
    stopAhead(png.ahead);
    png.nextRow = 0;
    std::memset(png.prior.data.get(), 0, static_cast<std::size_t>(png.prior.size));
    if (!startInflater(png.inflater, png.reader, png.layout.idatAt, streamBytes(png.layout))) {
        png.failure = "its pixels cannot be read";
        return false;
    }
    return true;
}

// Starts inflating the whole stream ahead, for rows read in order.
void startAhead(PngRows& png) {
    if (!png.inflatesAhead || png.ahead.thread.joinable()) return;
    InflateAhead& a = png.ahead;
    a.total = streamBytes(png.layout);
    a.produced = a.consumed = 0;
    a.stop = a.failed = false;
    a.failure.clear();
    a.thread = std::thread([&png] { inflateAhead(png.ahead, png.inflater); });
}

// Decodes every pass into the spill, one after the other, each pass's rows
// packed.
bool decodeToSpill(PngRows& png) {
    const PngHeader& h = png.layout.header;
    const std::uint64_t format = static_cast<std::uint64_t>(png.layout.format);
    png.passes = h.interlace ? 7 : 1;
    std::uint64_t total = 0;
    for (int p = 0; p < png.passes; ++p) {
        PassPlace& place = png.places[p];
        place.pass = h.interlace ? kPasses[p] : kWhole;
        passSize(h, place.pass, place.width, place.height);
        place.at = total;
        total += place.width * place.height * format;
    }
    if (!startSpill(png.spill, total, png.failure) || !restart(png)) return false;
    for (int p = 0; p < png.passes; ++p) {
        const PassPlace& place = png.places[p];
        if (place.width == 0 || place.height == 0) continue;
        const std::uint64_t rowBytes = place.width * format;
        std::memset(png.prior.data.get(), 0, static_cast<std::size_t>(png.prior.size));
        // Rows of the pass gather in the band, which goes out when full.
        const std::uint64_t perBand = std::max<std::uint64_t>(1, png.bandBytes / rowBytes);
        for (std::uint64_t r = 0; r < place.height;) {
            const std::uint64_t n = std::min(perBand, place.height - r);
            for (std::uint64_t i = 0; i < n; ++i)
                if (!decodeRow(png, place.width, png.band.data.get() + i * rowBytes)) return false;
            if (!putSpill(png.spill, place.at + r * rowBytes, png.band.data.get(), static_cast<std::size_t>(n * rowBytes),
                          png.failure))
                return false;
            r += n;
        }
    }
    png.spilled = true;
    return true;
}

// Copies `width` pixels of `format` bytes to every `step`-th pixel of `out`.
void scatter(const std::uint8_t* in, std::uint64_t width, std::size_t format, std::uint64_t step, std::uint8_t* out) {
    const std::size_t stride = static_cast<std::size_t>(step) * format;
    switch (format) {
        case 1:
            for (std::uint64_t i = 0; i < width; ++i) out[i * stride] = in[i];
            break;
        case 3:
            for (std::uint64_t i = 0; i < width; ++i, in += 3, out += stride) std::memcpy(out, in, 3);
            break;
        default:
            for (std::uint64_t i = 0; i < width; ++i, in += 4, out += stride) std::memcpy(out, in, 4);
            break;
    }
}

// The rows from `first` gathered from the passes in the spill.
bool readSpilledRows(PngRows& png, std::uint64_t first, std::uint64_t count, std::uint8_t* out) {
    const std::size_t format = static_cast<std::size_t>(png.layout.format);
    const std::uint64_t rowBytes = std::uint64_t{png.layout.header.width} * format;
    if (png.passes == 1)
        return getSpill(png.spill, first * rowBytes, out, static_cast<std::size_t>(count * rowBytes), png.failure);
    const std::uint64_t end = first + count;
    for (int p = 0; p < png.passes; ++p) {
        const PassPlace& place = png.places[p];
        const Pass& pass = place.pass;
        if (place.width == 0 || place.height == 0 || end <= pass.y) continue;
        const std::uint64_t passRow = place.width * format;
        std::uint64_t r = first <= pass.y ? 0 : (first - pass.y + pass.dy - 1) / pass.dy;
        for (std::uint64_t y = pass.y + r * pass.dy; r < place.height && y < end; ++r, y += pass.dy) {
            if (!getSpill(png.spill, place.at + r * passRow, png.band.data.get(), static_cast<std::size_t>(passRow),
                          png.failure))
                return false;
            scatter(png.band.data.get(), place.width, format, pass.dx, out + (y - first) * rowBytes + pass.x * format);
        }
    }
    return true;
}

bool readPngRows(PngRows& png, std::uint64_t first, std::uint64_t count, std::uint8_t* out) {
    const PngHeader& h = png.layout.header;
    const std::uint64_t rowBytes = std::uint64_t{h.width} * static_cast<std::uint64_t>(png.layout.format);
    // Rows asked for out of order: every row, once, into the spill.
    if (!png.spilled && first != png.nextRow && !decodeToSpill(png)) return false;
    if (png.spilled) return readSpilledRows(png, first, count, out);
    if (png.nextRow == 0) startAhead(png);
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
        case 3: kind = "palette of " + countText(header.paletteEntries, "colour", "colours"); break;
        case 4: kind = "grey with alpha"; break;
        case 6: kind = "RGB with alpha"; break;
        default: kind = "colour type " + std::to_string(header.colourType); break;
    }
    if (header.transparency) kind += " with a transparent colour (tRNS)";
    kind += ", " + countText(header.depth, "bit", "bits") + " a sample";
    if (header.interlace == 1) kind += ", interlaced";
    return kind;
}

bool readPngHeader(const ByteSource& file, PngHeader& header, std::string* why) {
    auto layout = std::make_unique<PngLayout>();
    BlockReader reader;
    if (!startBlockReader(reader, file)) return fail(why, "out of memory for its chunks");
    const bool read = readLayout(reader, *layout, why);
    header = layout->header;
    return read;
}

bool readPng(std::unique_ptr<ByteSource> file, SourceImage& image, std::string* why, const PixelLimit& limit) {
    image.width = 0;
    image.height = 0;
    image.file = file->identity;
    auto png = std::make_unique<PngRows>();
    if (!startBlockReader(png->reader, *file)) return fail(why, "out of memory for its chunks");
    if (!readLayout(png->reader, png->layout, why)) {
        image.width = static_cast<std::int32_t>(std::min<std::uint32_t>(png->layout.header.width, INT32_MAX));
        image.height = static_cast<std::int32_t>(std::min<std::uint32_t>(png->layout.header.height, INT32_MAX));
        return false;
    }
    const PngHeader& h = png->layout.header;
    image.width = static_cast<std::int32_t>(h.width);
    image.height = static_cast<std::int32_t>(h.height);
    if (!withinPixelLimit(h.width, h.height, limit, why)) return false;
    // A row as stored (with its filter byte), the row above, and a band of
    // delivered rows for the spill: sized from the row's own bytes, and a
    // row too wide to hold is this picture's failure, not the run's.
    const std::uint64_t stored = rowBytesOf(png->layout, h.width);
    const std::uint64_t delivered = std::uint64_t{h.width} * static_cast<std::uint64_t>(png->layout.format);
    png->bandBytes = std::max<std::uint64_t>(delivered, 256u << 10) / delivered * delivered;
    png->row = allocatePixels(stored + 1 + kFilterSlack);
    png->prior = allocatePixels(stored + 1 + kFilterSlack);
    png->band = allocatePixels(png->bandBytes);
    if (!hasPixels(png->row) || !hasPixels(png->prior) || !hasPixels(png->band))
        return fail(why, "out of memory for its rows: a row of " + std::to_string(h.width) + " pixels takes " +
                             std::to_string(2 * (stored + 1) + png->bandBytes) + " bytes");
    // Inflated ahead on a thread of its own: a picture not interlaced whose
    // stream is large enough to pay for the thread, where there is a core
    // for it.
    constexpr std::uint64_t kAheadFrom = 1u << 20;
    if (h.interlace == 0 && streamBytes(png->layout) >= kAheadFrom &&
        std::thread::hardware_concurrency() > 1) {
        png->ahead.ring.resize(InflateAhead::kBlock * InflateAhead::kBlocks);
        png->inflatesAhead = true;
    }
    png->file = std::move(file);
    png->reader.file = png->file.get();
    if (!restart(*png) || (h.interlace == 1 && !decodeToSpill(*png))) return fail(why, png->failure);
    // Inflating starts now, while the caller makes ready for the rows (its
    // result file reserved, a mask opened).
    startAhead(*png);
    image.format = png->layout.format;
    image.topRowFirst = true;
    const std::string* failure = &png->failure;
    image.rows = rowsFrom<PngRows, readPngRows>(std::move(png));
    image.rows.failure = failure;
    return true;
}
