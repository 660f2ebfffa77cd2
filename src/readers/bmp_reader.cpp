#include "readers/bmp_reader.h"

#include "common/count_text.h"
#include "common/little_endian.h"
#include "readers/dib_convert.h"


namespace {

constexpr std::size_t kFileHeaderSize = 14;
constexpr std::uint32_t kCoreHeaderSize = 12;
constexpr std::uint32_t kV2HeaderSize = 52;   // a 40-byte header and the colour masks
constexpr std::uint32_t kV3HeaderSize = 56;   // and the alpha mask
constexpr std::uint32_t kV4HeaderSize = 108;
constexpr std::uint32_t kV5HeaderSize = 124;

std::uint32_t coloursForDepth(std::uint32_t bitCount) {
    switch (bitCount) {
        case 1: return 2;
        case 4: return 16;
        case 8: return 256;
        default: return 0;
    }
}

}  // namespace

DibStatus describeDib(const std::uint8_t* file, std::size_t size, std::uint64_t fileSize, DibSource& source,
                      DibHeaders headers) {
    std::size_t headerAt = 0;
    bool bitsKnown = false;
    if (size >= 2 && file[0] == 'B' && file[1] == 'M') {
        if (size < kFileHeaderSize) {
            source.problem = "shorter than the 14-byte BMP file header";
            return DibStatus::UnknownFormat;
        }
        source.bitsOffset = readLe32(file + 10);
        bitsKnown = true;
        headerAt = kFileHeaderSize;
    }
    if (size - headerAt < 4) {
        source.problem = "no DIB header";
        return DibStatus::UnknownFormat;
    }
    const std::uint32_t headerSize = readLe32(file + headerAt);
    source.headerSize = headerSize;
    const bool allHeaders = headers == DibHeaders::All;
    // A later header holds the masks after its first 40 bytes, where a
    // 40-byte header's follow it; from 56 bytes on, the alpha mask too.
    const bool later = headerSize == kV2HeaderSize || headerSize == kV3HeaderSize || headerSize == kV4HeaderSize ||
                       headerSize == kV5HeaderSize;
    if (headerSize != kCoreHeaderSize && headerSize != kInfoHeaderSize && !(later && allHeaders)) {
        source.problem = "a DIB header of " + std::to_string(headerSize) + " bytes; only " +
                         (allHeaders ? "12, 40, 52, 56, 108 and 124 are read (save it as a BMP with a 40-byte header)"
                          : later    ? "12 and 40 are read by qivconv (save it as a BMP with a 40-byte header, or "
                                       "convert it with qivtool)"
                                     : "12 and 40 are read (save it as a BMP with a 40-byte header)");
        return DibStatus::UnknownFormat;
    }
    if (size - headerAt < headerSize) {
        source.problem = "shorter than its DIB header";
        return DibStatus::UnknownFormat;
    }
    const std::uint8_t* header = file + headerAt;
    const bool core = headerSize == kCoreHeaderSize;

    std::uint32_t count;
    std::uint32_t maskBytes = 0;
    std::vector<std::uint8_t>& d = source.description;
    if (core) {
        const std::uint16_t bitCount = readLe16(header + 10);
        count = coloursForDepth(bitCount);
        d.assign(kInfoHeaderSize + 4 * count, 0);
        writeLe32(d.data(), kInfoHeaderSize);
        writeLe32(d.data() + 4, readLe16(header + 4));
        writeLe32(d.data() + 8, readLe16(header + 6));
        writeLe16(d.data() + 12, readLe16(header + 8));
        writeLe16(d.data() + 14, bitCount);
        writeLe32(d.data() + 32, count);
        writeLe32(d.data() + 36, count);
    } else {
        const std::uint32_t coloursUsed = readLe32(header + 32);
        // A table of 65536 entries or more is not a colour table.
        if (coloursUsed > 0xFFFF) {
            source.problem = "a colour table of " + countText(coloursUsed, "entry", "entries");
            return DibStatus::ConversionError;
        }
        const std::uint16_t bitCount = readLe16(header + 14);
        const std::uint32_t compression = readLe32(header + 16);
        count = coloursUsed != 0 ? coloursUsed : coloursForDepth(bitCount);
        // Bit-field masks follow a 40-byte header (a later header holds
        // them); the conversion needs them.
        if (compression == kCompressionBitFields && !later) maskBytes = 12;
        d.assign(kInfoHeaderSize + (compression == kCompressionBitFields ? 12 : 0) + 4 * static_cast<std::size_t>(count),
                 0);
        for (std::size_t i = 0; i < kInfoHeaderSize; ++i) d[i] = header[i];
        writeLe32(d.data(), kInfoHeaderSize);
        if (later) {
            if (compression == kCompressionBitFields)
                for (std::size_t i = 0; i < 12; ++i) d[kInfoHeaderSize + i] = header[kInfoHeaderSize + i];
            const std::uint32_t alphaMask = headerSize >= kV3HeaderSize ? readLe32(header + 52) : 0;
            if ((bitCount == 16 || bitCount == 32) &&
                (compression == kCompressionNone || compression == kCompressionBitFields) && alphaMask != 0) {
                if (!isOneRunOfBits(alphaMask)) {
                    source.problem = "an alpha mask whose bits are not in one run";
                    return DibStatus::ConversionError;
                }
                source.alphaMask = alphaMask;
            }
        }
        if (compression == 4 || compression == 5) {
            source.problem = std::string("a BMP holding a ") + (compression == 4 ? "JPEG" : "PNG") +
                             " picture (compression " + std::to_string(compression) +
                             "), which is not read: save it as an uncompressed BMP";
            return DibStatus::ConversionError;
        }
    }

    const std::size_t entryBytes = core ? 3 : 4;
    const std::size_t tableAt = headerAt + headerSize + maskBytes;
    const std::size_t tableInDescription = d.size() - 4 * static_cast<std::size_t>(count);
    const std::uint64_t tableEnd = tableAt + static_cast<std::uint64_t>(entryBytes) * count;
    if (tableEnd > size) {
        source.problem = "shorter than its colour table";
        return DibStatus::ConversionError;
    }
    for (std::size_t i = 0; i < maskBytes; ++i) d[kInfoHeaderSize + i] = file[headerAt + headerSize + i];
    std::uint8_t* table = d.data() + tableInDescription;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = file + tableAt + entryBytes * i;
        table[4 * i] = entry[0];
        table[4 * i + 1] = entry[1];
        table[4 * i + 2] = entry[2];
        table[4 * i + 3] = core ? 0 : entry[3];
    }

    if (!bitsKnown) source.bitsOffset = static_cast<std::size_t>(tableEnd);
    source.width = readLe32s(d.data() + 4);
    source.height = readLe32s(d.data() + 8);
    source.bitCount = readLe16(d.data() + 14);
    source.compression = readLe32(d.data() + 16);
    if (source.bitsOffset > fileSize) {
        source.problem = "its pixels would begin past its end";
        return DibStatus::ConversionError;
    }

    // Defaults: the image size of whole bytes per row, and the table size.
    if (readLe32(d.data() + 20) == 0) {
        const std::int64_t width = static_cast<std::int32_t>(readLe32(d.data() + 4));
        const std::int64_t height = static_cast<std::int32_t>(readLe32(d.data() + 8));
        const std::int64_t bitCount = readLe16(d.data() + 14);
        const std::int64_t rowBytes = (bitCount * width + 7) / 8;
        // Only the low 32 bits are kept: multiply without overflow.
        writeLe32(d.data() + 20, static_cast<std::uint32_t>(static_cast<std::uint64_t>(rowBytes) *
                                                          static_cast<std::uint64_t>(height)));
    }
    if (readLe32(d.data() + 32) == 0) writeLe32(d.data() + 32, count);
    source.imageSize = readLe32(d.data() + 20);
    return DibStatus::Ok;
}

namespace {

// Decodes the bitmap; on failure `problem` says what is wrong, and
// `wholeReason` is set where it says all of it (the status's message would
// mislead: a picture refused for its size is not a lack of memory).
DibStatus decodeWithReason(std::unique_ptr<ByteSource>& file, DibImage& image, std::string& problem, DibHeaders headers,
                           const PixelLimit& limit, bool& wholeReason) {
    // The headers, the masks and the colour table lie in the file's first
    // kDibHeadBytes: only those are read to describe it.
    const std::uint64_t fileSize = file->size;
    const std::uint8_t* head = file->memory;
    std::size_t headSize = static_cast<std::size_t>(fileSize);
    std::vector<std::uint8_t> headBytes;
    DibSource source;
    DibStatus status = DibStatus::ConversionError;
    if (head) {
        status = describeDib(head, headSize, fileSize, source, headers);
    } else {
        // Most headers and colour tables fit in a few KiB; only a file whose
        // table reaches further is read again, as far as a table can reach.
        for (const std::size_t most : {kDibShortHeadBytes, kDibHeadBytes}) {
            headSize = static_cast<std::size_t>(fileSize < most ? fileSize : most);
            headBytes.resize(headSize);
            if (!readBytes(*file, 0, headSize, headBytes.data())) {
                problem = "its headers could not be read";
                return DibStatus::ConversionError;
            }
            status = describeDib(headBytes.data(), headSize, fileSize, source, headers);
            if (status != DibStatus::ConversionError || headSize == fileSize) break;
            source = DibSource{};
        }
    }
    if (status != DibStatus::Ok) {
        problem = source.problem;
        return status;
    }

    const std::uint64_t available = fileSize - source.bitsOffset;
    // There is no 24-bit picture of no pixels: the platform's bitmap
    // sections have none.
    const std::int32_t width = source.width;
    const std::int32_t height = source.height;
    if (width <= 0 || height == 0) {
        problem = "a picture of " + std::to_string(width) + " x " + std::to_string(height) +
                  " pixels; a BMP's width is above 0 and its height not 0";
        wholeReason = true;
        return DibStatus::OutOfMemory;
    }

    const std::uint32_t compression = source.compression;
    const std::uint64_t rows = dibRows(height);
    if ((compression == kCompressionNone || compression == kCompressionBitFields) &&
        !dibHoldsRows(source.bitCount, static_cast<std::uint64_t>(width), rows, available)) {
        problem = "shorter than the pixels its header announces";
        return DibStatus::ConversionError;
    }
    if (isRunLength(compression)) {
        // The stream is as long as the image size says, but never longer
        // than what the file holds: no conversion reads past the file.
        if (source.imageSize > available) {
            source.imageSize = static_cast<std::uint32_t>(available);
            writeLe32(source.description.data() + 20, source.imageSize);
        }
    }

    // The limit of pixels first, so that a picture beyond it is told as
    // one; then the 24-bit picture's size must fit the 32-bit image size of
    // its description, and a top-down height of -2147483648 has no
    // positive counterpart.
    if (!withinPixelLimit(static_cast<std::uint64_t>(width), rows, limit, &problem)) {
        wholeReason = true;
        return DibStatus::OutOfMemory;
    }
    if (height == INT32_MIN || rows * static_cast<std::uint64_t>(width) * 3 > UINT32_MAX) {
        problem = "too large for a BMP: " + std::to_string(width) + " x " + std::to_string(rows) +
                  " pixels, more than the 4 GiB of 3-byte pixels a bitmap's header can describe";
        wholeReason = true;
        return DibStatus::OutOfMemory;
    }

    RowSource rowSource;
    status = renderDib(source, file, rowSource);
    if (status == DibStatus::ConversionError && problem.empty())
        isConvertibleDib(source.description.data(), source.description.size(), &problem);
    if (status != DibStatus::Ok) return status;
    image.width = width;
    image.format = source.alphaMask ? 4 : 3;
    // Delivered rows are always bottom row first.
    image.height = static_cast<std::int32_t>(rows);
    image.rows = std::move(rowSource);
    return DibStatus::Ok;
}

}  // namespace

DibStatus decodeDib(std::unique_ptr<ByteSource>& file, DibImage& image, std::string* why, DibHeaders headers,
                    const PixelLimit& limit) {
    std::string problem;
    bool wholeReason = false;
    const DibStatus status = decodeWithReason(file, image, problem, headers, limit, wholeReason);
    if (why && status != DibStatus::Ok && wholeReason) {
        *why = problem;
    } else if (why && status != DibStatus::Ok) {
        std::string message = dibFailureMessage(status, "");
        while (!message.empty() && (message.back() == '.' || message.back() == '\n')) message.pop_back();
        *why = problem.empty() ? message : message + ": " + problem;
    }
    return status;
}

std::string dibFailureMessage(DibStatus status, const char* path) {
    switch (status) {
        case DibStatus::OpenFailed: return std::string("Failed to open DIB file ") + path + ".\n";
        case DibStatus::UnknownFormat: return "Unknown DIB file format.";
        case DibStatus::ConversionError: return "Image file conversion error.";
        case DibStatus::OutOfMemory: return "Out of memory.";
        case DibStatus::Ok: break;
    }
    return {};
}

bool loadDibImage(const char* path, DibImage& image, std::string* why, std::string* message, DibHeaders headers,
                  const PixelLimit& limit) {
    DibStatus status = DibStatus::ConversionError;
    {
        auto file = std::make_unique<ByteSource>();
        status = DibStatus::OpenFailed;
        std::string reason;
        if (openByteSource(*file, path, &reason)) {
            image.file = file->identity;
            status = decodeDib(file, image, why, headers, limit);
        } else if (why) {
            *why = "cannot be read: " + reason;
        }
    }  // the file is closed before any message is shown (unless the rows have it)
    if (status == DibStatus::Ok) return true;
    if (message) *message = dibFailureMessage(status, path);
    return false;
}

void takeDibImage(DibImage& dib, SourceImage& image) {
    image.width = dib.width;
    image.height = dib.height;
    image.format = dib.format;
    image.rows = std::move(dib.rows);
    image.file = dib.file;
    image.redFirst = true;
}
