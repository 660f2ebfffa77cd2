/*
 * Builds picture files as byte strings and reads back what a run leaves on disk. The BMP and QIV
 * builders join little-endian fields from le16 and le32, the TGA header comes from
 * encodeTgaHeader, and the PNG pieces write their numbers high byte first. The builders check
 * nothing: a value too wide for its field is cut to fit, and a header may contradict the pixels
 * after it. On the reading side, recordedResults replays the record's lines in order, while
 * qivFilesUnder looks at the files themselves.
 */
#include "fixtures.h"

#include <algorithm>

#include <zlib.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <random>

#include "readers/tga_header.h"

// A file that cannot be opened reads as empty, the same as one with no bytes.
Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

ScratchDir::ScratchDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device seed;
    for (;;) {
        path = std::filesystem::temp_directory_path() /
               ("qivconv-test-" + std::to_string(seed()) + "-" + std::to_string(counter++));
        // False means the name is already taken, so another is drawn; any other failure throws out
        // of the constructor.
        if (std::filesystem::create_directory(path)) break;
    }
}

ScratchDir::~ScratchDir() {
    // With an error code remove_all reports a failure instead of throwing, which in a destructor
    // would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

Bytes le16(unsigned v) { return Bytes{static_cast<char>(v & 255), static_cast<char>((v >> 8) & 255)}; }

Bytes le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

Bytes tgaFile(int imageType, int depth, int width, int height, const Bytes& pixels, int idLength,
              int colourMapEntries, int colourMapBits) {
    TgaHeader header;
    header.idLength = static_cast<std::uint8_t>(idLength);
    header.colourMapType = colourMapEntries ? 1 : 0;
    header.imageType = static_cast<std::uint8_t>(imageType);
    header.mapLength = static_cast<std::uint16_t>(colourMapEntries);
    header.mapEntryBits = static_cast<std::uint8_t>(colourMapEntries ? colourMapBits : 0);
    header.width = static_cast<std::uint16_t>(width);
    header.height = static_cast<std::uint16_t>(height);
    header.depth = static_cast<std::uint8_t>(depth);
    // Each map entry is rounded up to whole bytes: 15 bits take (15 + 7) / 8 = 2. With no entries
    // the map adds nothing.
    return encodeTgaHeader(header) + Bytes(static_cast<std::size_t>(idLength), 'I') +
           Bytes(static_cast<std::size_t>(colourMapEntries) * static_cast<std::size_t>((colourMapBits + 7) / 8), 'M') +
           pixels;
}

std::uint64_t fnv1a(const Bytes& bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    // Unsigned, since a byte above 127 taken as a negative char would be sign-extended and flip
    // the upper bits of the hash.
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

// Not internal to this file, although const, because the header declares it extern.
const Bytes kPngSignature = "\x89PNG\r\n\x1a\n";

Bytes pngChunk(const char* type, const Bytes& data) {
    Bytes out;
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>((data.size() >> shift) & 255);
    // The checksum covers the type and the data, but not the length before them, which counts the
    // data alone.
    const Bytes body = type + data;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    out += body;
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>((crc >> shift) & 255);
    return out;
}

Bytes pngHeader(std::uint32_t width, std::uint32_t height, int depth, int colourType) {
    Bytes data;
    for (std::uint32_t v : {width, height})
        for (int shift : {24, 16, 8, 0}) data += static_cast<char>((v >> shift) & 255);
    // The braces make five single characters, zeros included, which bring the data to IHDR's 13
    // bytes.
    data += Bytes{static_cast<char>(depth), static_cast<char>(colourType), 0, 0, 0};
    return pngChunk("IHDR", data);
}

Bytes zlibCompressed(const Bytes& raw) {
    // The bound is room for the worst case; compress then sets `size` to the bytes really used,
    // and the rest is cut off.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes out(size, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
             static_cast<uLong>(raw.size()));
    return out.substr(0, size);
}

Bytes runLengthPixels(const Bytes& pixels, int format) {
    // Rounds down, so a part of a pixel left at the end is dropped.
    const std::size_t n = pixels.size() / static_cast<std::size_t>(format);
    const auto pixel = [&](std::size_t i) { return pixels.substr(i * static_cast<std::size_t>(format), static_cast<std::size_t>(format)); };
    Bytes out;
    for (std::size_t i = 0; i < n;) {
        std::size_t same = 1;
        while (i + same < n && same < 128 && pixel(i + same) == pixel(i)) ++same;
        if (same >= 2) {
            // The high bit marks a repeat and the low seven hold the count less one: five equal
            // pixels give 0x84, then the pixel once. Hence the limit of 128.
            out += static_cast<char>(0x80 | (same - 1));
            out += pixel(i);
            i += same;
            continue;
        }
        // A raw packet stops before the next equal pair, leaving it for a repeat packet. A B C C
        // gives 0x01 A B, then 0x81 C.
        std::size_t raw = 1;
        while (i + raw < n && raw < 128 && !(i + raw + 1 < n && pixel(i + raw) == pixel(i + raw + 1))) ++raw;
        out += static_cast<char>(raw - 1);
        out += pixels.substr(i * static_cast<std::size_t>(format), raw * static_cast<std::size_t>(format));
        i += raw;
    }
    return out;
}

Bytes qivFile(std::int32_t width, std::int32_t height, const Bytes& pixels) {
    // The size field counts four bytes a pixel whatever `pixels` holds. Multiplying unsigned makes
    // a large product wrap instead of overflowing a signed type.
    return "QIV" + le32(static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(height) * 4u) +
           le32(static_cast<std::uint32_t>(width)) + le32(static_cast<std::uint32_t>(height)) +
           Bytes(1, '\0') + pixels;
}

Bytes bmpFileHeader(std::uint32_t fileSize, std::uint32_t bitsOffset) {
    return "BM" + le32(fileSize) + le32(0) + le32(bitsOffset);
}

Bytes infoHeader(std::int32_t width, std::int32_t height, int bitCount, std::uint32_t compression,
                 std::uint32_t sizeImage, std::uint32_t coloursUsed) {
    // A negative height is kept as its two's complement bits: -2 is written FE FF FF FF.
    return le32(40) + le32(static_cast<std::uint32_t>(width)) + le32(static_cast<std::uint32_t>(height)) +
           le16(1) + le16(static_cast<unsigned>(bitCount)) + le32(compression) + le32(sizeImage) +
           le32(2835) + le32(2835) + le32(coloursUsed) + le32(0);
}

Bytes coreHeader(int width, int height, int bitCount) {
    return le32(12) + le16(static_cast<unsigned>(width)) + le16(static_cast<unsigned>(height)) + le16(1) +
           le16(static_cast<unsigned>(bitCount));
}

Bytes bmpFile(const Bytes& dib, std::size_t bitsAt) {
    const std::uint32_t size = static_cast<std::uint32_t>(14 + dib.size());
    // `bitsAt` counts from the start of `dib`, the file's offset from 14 bytes earlier: 40 becomes
    // 54.
    return bmpFileHeader(size, static_cast<std::uint32_t>(14 + bitsAt)) + dib;
}

const char* const kRecordFile = ".qivtool-record.jsonl";

std::set<std::string> recordedResults(const std::filesystem::path& outDir) {
    std::set<std::string> results;
    // Every writer's file (a share's beside the whole run's), the whole
    // run's first.
    std::vector<std::filesystem::path> files;
    // Given an error code, the iterator over a folder that is not there is simply empty, and the
    // result is an empty set.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(outDir, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(".qivtool-record.shard-", 0) == 0) files.push_back(entry.path());
    }
    // Directory order is unspecified, and a later line overrides an earlier one, so the files need
    // a fixed order.
    std::sort(files.begin(), files.end());
    files.insert(files.begin(), outDir / kRecordFile);
    Bytes text;
    for (const auto& file : files)
        if (std::filesystem::exists(file)) text += readFile(file);
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        // A last line without its newline still counts.
        if (end == Bytes::npos) end = text.size();
        const Bytes line = text.substr(from, end - from);
        from = end + 1;
        for (const char* field : {"{\"result\": \"", "{\"removed\": \""}) {
            const std::size_t length = std::char_traits<char>::length(field);
            // Lines that start with neither field, such as a header line, are passed over.
            if (line.compare(0, length, field) != 0) continue;
            const Bytes name = line.substr(length, line.find('"', length) - length);
            // "result" and "removed" share their first two letters; the third, at index 4, tells
            // them apart.
            if (field[2] == 'r' && field[3] == 'e' && field[4] == 's')
                results.insert(name);
            else
                results.erase(name);
        }
    }
    return results;
}

std::map<std::string, Bytes> qivFilesUnder(const std::filesystem::path& folder) {
    std::map<std::string, Bytes> files;
    // Checked first because the recursive iterator below would throw on a missing folder.
    if (!std::filesystem::exists(folder)) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().extension() == ".qiv")
            files[entry.path().lexically_relative(folder).generic_string()] = readFile(entry.path());
    return files;
}
