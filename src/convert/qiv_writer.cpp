#include "convert/qiv_writer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <zlib.h>

#include "common/count_text.h"
#include "convert/qiv_format.h"
#include "platform/output_file.h"

namespace {

// Sources are read a band of rows at a time into one buffer per source,
// used again for every band, and each band's result is written with one
// call. How large a band's result is, by the size of the whole result.
// Measured: small bands are cheaper for small pictures (fresh memory is
// paid for page by page, and the bands stay in the cache), larger ones for
// large pictures (fewer calls).
std::size_t bandBytesFor(std::uint64_t resultBytes) {
    if (resultBytes <= (2u << 20)) return 64u << 10;
    if (resultBytes < (32u << 20)) return 128u << 10;
    return 256u << 10;
}

struct Band {
    PixelBuffer buffer;  // none where the source's rows are all in memory
    std::size_t rowBytes = 0;
};

bool setUpBand(Band& band, const SourceImage& image, std::uint64_t bandRows) {
    band.rowBytes = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.format);
    if (hasPixels(image.rows.pixels)) return true;
    band.buffer = allocatePixels(bandRows * band.rowBytes);
    return hasPixels(band.buffer);
}

// Where bands follow each other in the file, writes go to whole pages: the
// unaligned end of what was written last waits, less than a page, for what
// follows. (Where bands go towards the start of the file, one write a band
// was measured faster.)
constexpr std::uint64_t kPage = 4096;

// Where the result's bytes go: a file at their places, or (not
// positional) a stream from its start.
struct Sink {
    bool positional = false;
    OutputFile* file = nullptr;
    QivBytesSink stream = nullptr;
    void* context = nullptr;
    // The result's digest, taken as its bytes go out while they go in
    // their order; `inOrder` cleared once a piece goes elsewhere.
    DigestStream* digest = nullptr;
    bool* inOrder = nullptr;
};

bool put(const Sink& sink, bool positional, const std::uint8_t* data, std::size_t size, std::uint64_t at) {
    if (size == 0) return true;
    if (sink.digest && *sink.inOrder) {
        if (!positional || at == sink.digest->length)
            addToDigest(*sink.digest, data, size);
        else
            *sink.inOrder = false;
    }
    if (!sink.file) return sink.stream(sink.context, data, size);
    return positional ? writeOutputFileAt(*sink.file, data, size, at) : writeOutputFile(*sink.file, data, size);
}

// The result, assembled a piece at a time in `data` (which has a page of
// room before it) and written at its place in the file.
struct ResultOut {
    const Sink& file;
    bool positional;
    bool forward;  // pieces follow each other in the file
    std::uint8_t* data;
    std::size_t capacity;
    std::size_t used = 0;
    std::uint64_t at = 0;  // where data[0] goes
    // Going forward: `edgeSize` bytes for the file at `edgeAt` wait for
    // what follows them; first the header.
    std::uint8_t edge[kPage];
    std::size_t edgeSize = 0;
    std::uint64_t edgeAt = 0;
};

bool emit(ResultOut& out) {
    const std::size_t size = out.used;
    out.used = 0;
    if (!out.forward) {
        const bool written = put(out.file, out.positional, out.data, size, out.at);
        out.at += size;
        return written;
    }
    // What waits comes first; what goes beyond the last whole page waits.
    std::memcpy(out.data - out.edgeSize, out.edge, out.edgeSize);
    const std::uint64_t from = out.edgeAt;
    const std::uint64_t end = out.at + size;
    const std::uint64_t stop = std::max(end / kPage * kPage, from);
    const std::uint8_t* base = out.data - out.edgeSize;  // the byte for `from`
    if (!put(out.file, out.positional, base, static_cast<std::size_t>(stop - from), from)) return false;
    out.edgeSize = static_cast<std::size_t>(end - stop);
    std::memcpy(out.edge, base + (stop - from), out.edgeSize);
    out.edgeAt = stop;
    out.at = end;
    return true;
}

// Writes the result; where memory for its bands runs out, `noMemory` says so.
bool writePixels(const Sink& file, const SourceImage& picture, const SourceImage* mask, ResultRows order,
                 ChannelOrder channels, std::string& noMemory, QivRowChecks* checks) {
    // Grey has nothing to swap.
    const bool swapped = picture.format >= 3 && resultRedFirst(picture, channels) != picture.redFirst;
    std::uint8_t header[kQivHeaderSize];
    std::memcpy(header, kQivMagic, kQivMagicSize);
    encodeQivHeaderFields(header, picture.width, picture.height);
    const bool positional = file.positional;
    if (picture.width <= 0 || picture.height <= 0) return put(file, positional, header, kQivHeaderSize, 0);

    const std::size_t width = static_cast<std::size_t>(picture.width);
    const std::uint64_t height = static_cast<std::uint64_t>(picture.height);
    const std::uint64_t rowBytes = width * 4;
    const std::size_t capacity = bandBytesFor(height * rowBytes);
    const std::uint64_t bandRows = std::max<std::uint64_t>(1, capacity / rowBytes);
    Band pictureBand, maskBand;
    const auto outOfMemory = [&] {
        noMemory = "out of memory for a band of " + countText(bandRows, "row", "rows") + " of " +
                   countText(width, "pixel", "pixels");
        return false;
    };
    if (!setUpBand(pictureBand, picture, bandRows) || (mask && !setUpBand(maskBand, *mask, bandRows)))
        return outOfMemory();
    const int maskFormat = mask ? mask->format : 0;
    // A mask whose rows run the other way than the picture's gives each
    // picture row the mask row at the same height: the band mirrored.
    const bool mirrored = mask && mask->topRowFirst != picture.topRowFirst;
    // The result holds the rows as delivered (a top-first picture made
    // upright), else the last delivered row first.
    const bool asDelivered = order == ResultRows::Upright && picture.topRowFirst;
    // A band's result, or a piece of it where rows are very wide.
    PixelBuffer buffer = allocatePixels(kPage + capacity);
    if (!hasPixels(buffer)) return outOfMemory();

    // Bands go in the order in which the picture's file stores them, each
    // written at its place in the result, so that the file is read from its
    // start to its end, as the system reads ahead; a pipe or a device takes
    // the result from its start, and the bands go in that order instead.
    const bool ascending = positional ? !picture.rows.storedLastFirst : asDelivered;
    // A result of one band is one write, its header in front, whichever way
    // its rows go.
    const std::uint64_t bands = (height + bandRows - 1) / bandRows;
    const bool forward = ascending == asDelivered || bands == 1;
    ResultOut out{file, positional, forward, buffer.data.get() + kPage, capacity, 0, 0, {}, 0, 0};
    std::memcpy(out.edge, header, kQivHeaderSize);
    out.edgeSize = kQivHeaderSize;

    for (std::uint64_t band = 0; band < bands; ++band) {
        std::uint64_t first, count;
        if (ascending) {
            first = band * bandRows;
            count = std::min(bandRows, height - first);
        } else {
            const std::uint64_t end = height - band * bandRows;
            count = std::min(bandRows, end);
            first = end - count;
        }
        const std::uint64_t maskFirst = mirrored ? height - first - count : first;
        const std::uint8_t* p = fetchRows(picture.rows, first, count, pictureBand.rowBytes, pictureBand.buffer.data.get());
        const std::uint8_t* m =
            mask ? fetchRows(mask->rows, maskFirst, count, maskBand.rowBytes, maskBand.buffer.data.get()) : nullptr;
        if (!p || (mask && !m)) return false;  // a source shrank since it was loaded

        const std::uint64_t firstHere = asDelivered ? first : height - first - count;  // the result's row
        out.at = kQivHeaderSize + firstHere * rowBytes;
        for (std::size_t i = 0; i < count; ++i) {
            // The result's first and last rows summed as they are made.
            const std::uint64_t resultRow = firstHere + i;
            const bool isFirst = checks && resultRow == 0, isLast = checks && resultRow == height - 1;
            uLong sum = crc32(0L, Z_NULL, 0);
            const std::size_t row = asDelivered ? i : static_cast<std::size_t>(count) - 1 - i;
            const std::uint8_t* pictureRow = p + row * pictureBand.rowBytes;
            const std::uint8_t* maskRow = m ? m + (mirrored ? count - 1 - row : row) * maskBand.rowBytes : nullptr;
            for (std::size_t column = 0; column < width;) {
                const std::size_t n = std::min(width - column, (out.capacity - out.used) / 4);
                interleavePixels(out.data + out.used, pictureRow, picture.format, maskRow, maskFormat, column, n);
                if (swapped) swapFirstAndThird(out.data + out.used, n);
                if (isFirst || isLast) sum = crc32(sum, out.data + out.used, static_cast<uInt>(n * 4));
                out.used += n * 4;
                column += n;
                if (out.used == out.capacity && !emit(out)) return false;
            }
            if (isFirst) checks->first = static_cast<std::uint32_t>(sum);
            if (isLast) checks->last = static_cast<std::uint32_t>(sum);
        }
        if (!emit(out)) return false;
    }
    // The header, or going forward, the end of the last band.
    return put(file, positional, out.edge, out.edgeSize, out.edgeAt);
}

// Writes the result into `sink`; on failure `why` (where given) says why.
QivWrite writeThrough(const Sink& sink, const SourceImage& picture, const SourceImage* mask, ResultRows order,
                      std::string* why, ChannelOrder channels, QivRowChecks* checks) {
    std::string noMemory;
    if (checks) *checks = {};
    DigestStream digest;
    bool inOrder = checks && startDigest(digest);
    Sink digesting = sink;
    if (inOrder) {
        digesting.digest = &digest;
        digesting.inOrder = &inOrder;
    }
    if (!writePixels(digesting, picture, mask, order, channels, noMemory, checks)) {
        // A failed write says why; so does memory that ran out, and a
        // source damaged within its rows; otherwise a source no longer held
        // its rows.
        const auto damaged = [](const SourceImage* source) {
            return source && source->rows.failure && !source->rows.failure->empty();
        };
        if (why) {
            if (sink.file && !sink.file->error.empty())
                *why = sink.file->error;
            else if (!noMemory.empty())
                *why = noMemory;
            else if (damaged(&picture))
                *why = *picture.rows.failure;
            else if (damaged(mask))
                *why = "its mask: " + *mask->rows.failure;
            else
                *why = "a source file changed while it was read";
        }
        return QivWrite::CannotWrite;
    }
    if (checks) checks->known = picture.width > 0 && picture.height > 0;
    if (inOrder && digest.length == qivFileSize(picture.width, picture.height)) checks->digest = finishDigest(digest);
    return QivWrite::Written;
}

}  // namespace

QivWrite createQivFile(const SourceImage& picture, const SourceImage* mask, const char* path, OutputFile& file,
                       std::string* why) {
    const FileIdentity sources[] = {picture.file, mask ? mask->file : FileIdentity{}};
    if (createOutputFile(file, path, sources, 2)) return QivWrite::Written;
    if (why) *why = file.error;
    return QivWrite::CannotCreate;
}

bool resultRedFirst(const SourceImage& picture, ChannelOrder channels) {
    return channels == ChannelOrder::AsRead ? picture.redFirst : channels == ChannelOrder::Rgba;
}

QivWrite writeQivUncommitted(const SourceImage& picture, const SourceImage* mask, const char* path, OutputFile& file,
                             ResultRows order, std::string* why, ChannelOrder channels, QivRowChecks* checks) {
    if (createQivFile(picture, mask, path, file, why) != QivWrite::Written) return QivWrite::CannotCreate;
    // A large result that cannot fit stops here, before the disk is filled.
    // (A small one's write fails as soon, without the extra call.)
    constexpr std::uint64_t kReservedFrom = 256u << 10;
    const std::uint64_t size = qivFileSize(picture.width, picture.height);
    if (size >= kReservedFrom && !reserveOutputFile(file, size)) {
        if (why) *why = file.error;
        return QivWrite::CannotWrite;
    }
    Sink sink;
    sink.file = &file;
    sink.positional = outputFileIsSeekable(file);
    const QivWrite written = writeThrough(sink, picture, mask, order, why, channels, checks);
    if (written == QivWrite::Written && checks && !checks->digest.known && sink.positional) {
        // Its bands went out of order: the digest of what was written, read
        // back here, on the thread that wrote it (where the handle lets it).
        DigestStream digest;
        std::uint8_t piece[64 << 10];
        bool read = startDigest(digest);
        for (std::uint64_t at = 0; read && at < size;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof piece, size - at));
            read = readOutputFileAt(file, piece, n, at);
            if (read) addToDigest(digest, piece, n);
            at += n;
        }
        if (read) checks->digest = finishDigest(digest);
    }
    return written;
}

QivWrite writeQivToStream(const SourceImage& picture, const SourceImage* mask, QivBytesSink stream, void* context,
                          ResultRows order, std::string* why, ChannelOrder channels) {
    Sink sink;
    sink.stream = stream;
    sink.context = context;
    return writeThrough(sink, picture, mask, order, why, channels, nullptr);
}

QivWrite writeQiv(const SourceImage& picture, const SourceImage* mask, const char* path, std::string* why,
                  ResultRows order) {
    OutputFile file;
    const QivWrite written = writeQivUncommitted(picture, mask, path, file, order, why);
    if (written != QivWrite::Written) return written;
    if (!commitOutputFile(file)) {
        if (why) *why = file.error;
        return QivWrite::CannotWrite;
    }
    return written;
}
