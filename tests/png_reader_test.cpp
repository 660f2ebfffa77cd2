#include "readers/png_reader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <memory>

#include "all_rows.h"
#include "fixtures.h"

namespace {

const std::string kPngs = std::string(QIVCONV_FIXTURES) + "/png/";

struct Read {
    std::shared_ptr<const Bytes> bytes;  // the rows read from them as they are wanted
    bool loaded = false;
    SourceImage image;
    std::string why;
};

Read readFromMemory(const Bytes& file) {
    Read r;
    r.bytes = std::make_shared<const Bytes>(file);
    auto source = std::make_unique<ByteSource>();
    useMemory(*source, reinterpret_cast<const std::uint8_t*>(r.bytes->data()), r.bytes->size(), true);
    r.loaded = readPng(std::move(source), r.image, &r.why);
    return r;
}

Bytes rowsOf(const SourceImage& image, const std::string& fallback = "<no rows>") {
    return allRows(image.rows, static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.format),
                   static_cast<std::uint64_t>(image.height), fallback);
}

// Delivered pixels (grey; blue, green, red; blue, green, red, alpha) as
// red, green, blue, alpha, as other decoders give them.
Bytes asRgba(const Bytes& rows, int format) {
    Bytes out;
    for (std::size_t i = 0; i + static_cast<std::size_t>(format) <= rows.size(); i += static_cast<std::size_t>(format)) {
        if (format == 1) {
            out += Bytes(3, rows[i]) + "\xff";
        } else {
            out += Bytes{rows[i + 2], rows[i + 1], rows[i], format == 4 ? rows[i + 3] : '\xff'};
        }
    }
    return out;
}

// Every colour type and depth, with and without a transparent colour,
// interlaced or not, gives the pixels ImageMagick decodes (16-bit samples
// their high byte), as the same picture stored as a TGA would: grey
// without alpha as 8-bit grey, colour without alpha as 24 bits, anything
// with alpha as 32 bits. (The fixtures and the figures come from make.py.)
TEST(PngReader, EveryKindGivesTheIndependentDecodersPixels) {
    const struct {
        const char* file;
        int format;
        std::uint64_t pixels;
    } cases[] = {
        {"grey1.png", 1, 0xcd1bb9e47977fc80},
        {"grey2.png", 1, 0x5e099a8f8864d22b},
        {"grey4.png", 1, 0xc375015c8a47b8dc},
        {"grey8.png", 1, 0xc02d407ea7a8c640},
        {"grey16.png", 1, 0xeb973e06353df199},
        {"grey2-trns.png", 4, 0x107c0e555a82d826},
        {"grey8-trns.png", 4, 0x77ad45c50099ce27},
        {"grey16-trns.png", 4, 0xb4bccbf5fadecd13},
        {"rgb8.png", 3, 0x5ed7ff64d307ddd9},
        {"rgb8-trns.png", 4, 0x016c49930dc54dd8},
        {"greyalpha8.png", 4, 0x61602ace10e32e6e},
        {"rgba8.png", 4, 0x7f172b4a51e7954c},
        {"rgb16.png", 3, 0xcb35eb023d10a6b2},
        {"rgb16-trns.png", 4, 0xdbff29a2ba4aa73b},
        {"greyalpha16.png", 4, 0x6cbae0f414a606ff},
        {"rgba16.png", 4, 0x647c71ccd3a15b0c},
        {"palette1.png", 3, 0x6c1e296cc98d4fd0},
        {"palette2.png", 3, 0x324987568e1ec59a},
        {"palette4.png", 3, 0xfe44904377e30774},
        {"palette8.png", 3, 0xf10422920bffc254},
        {"palette4-trns.png", 4, 0xa6fa9ea84c0ff8bf},
        {"palette8-trns.png", 4, 0xe29b5e585579dc49},
        {"rgba8-interlaced.png", 4, 0x489a590b9a2edc88},
        {"grey1-interlaced.png", 1, 0x0c32b96b9e4ea481},
        {"palette2-interlaced.png", 3, 0x64470bdea7637039},
        {"rgb16-trns-interlaced.png", 4, 0xb69121b7f5f6e18c},
        {"tiny-interlaced.png", 4, 0xec9afa0f8e6ee4c6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Read r = readFromMemory(readFile(kPngs + c.file));
        ASSERT_TRUE(r.loaded) << r.why;
        EXPECT_EQ(r.image.format, c.format);
        EXPECT_TRUE(r.image.topRowFirst);
        const Bytes rows = rowsOf(r.image);
        EXPECT_EQ(fnv1a(asRgba(rows, r.image.format)), c.pixels);
        // From the file, its last rows first (as a mask stored the other
        // way round is read), then all again: the same rows.
        SourceImage fromFile;
        auto source = std::make_unique<ByteSource>();
        ASSERT_TRUE(openByteSource(*source, (kPngs + c.file).c_str()));
        ASSERT_TRUE(readPng(std::move(source), fromFile));
        const std::size_t rowBytes = static_cast<std::size_t>(fromFile.width * fromFile.format);
        Bytes last(rowBytes * 2, '\0');
        ASSERT_TRUE(fetchRows(fromFile.rows, static_cast<std::uint64_t>(fromFile.height) - 2, 2, rowBytes,
                              reinterpret_cast<std::uint8_t*>(last.data())));
        EXPECT_EQ(last, rows.substr(rows.size() - 2 * rowBytes));
        EXPECT_EQ(rowsOf(fromFile), rows);
    }
}

// The compressed stream may be cut into IDAT chunks anywhere: its zlib
// header across two chunks of one byte, its end (and checksum) in chunks of
// their own. The rows are the same, and a damaged checksum of the last
// chunk, which holds no pixel, is still found.
TEST(PngReader, StreamCutIntoChunksAnywhere) {
    const Bytes file = readFile(kPngs + "rgba8.png");
    Bytes stream, before, after;
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::size_t length = (std::size_t{static_cast<unsigned char>(file[at])} << 24) |
                                   (std::size_t{static_cast<unsigned char>(file[at + 1])} << 16) |
                                   (std::size_t{static_cast<unsigned char>(file[at + 2])} << 8) |
                                   static_cast<unsigned char>(file[at + 3]);
        const Bytes chunk = file.substr(at, 12 + length);
        if (file.compare(at + 4, 4, "IDAT") == 0)
            stream += chunk.substr(8, length);
        else
            (stream.empty() ? before : after) += chunk;
        at += 12 + length;
    }
    ASSERT_GT(stream.size(), 20u);
    const std::size_t end = stream.size() - 6;  // the last deflate bytes, then the Adler-32
    const Bytes cut = kPngSignature + before + pngChunk("IDAT", stream.substr(0, 1)) +
                      pngChunk("IDAT", stream.substr(1, 1)) + pngChunk("IDAT", stream.substr(2, end - 2)) +
                      pngChunk("IDAT", stream.substr(end, 2)) + pngChunk("IDAT", stream.substr(end + 2)) + after;
    Read whole = readFromMemory(file), pieces = readFromMemory(cut);
    ASSERT_TRUE(whole.loaded && pieces.loaded) << whole.why << pieces.why;
    EXPECT_EQ(rowsOf(pieces.image), rowsOf(whole.image));

    Bytes damaged = cut;
    const std::size_t lastSum = damaged.size() - after.size() - 1;
    damaged[lastSum] = static_cast<char>(damaged[lastSum] ^ 1);
    Read r = readFromMemory(damaged);
    ASSERT_TRUE(r.loaded) << r.why;
    EXPECT_EQ(rowsOf(r.image, "failed"), "failed");
    EXPECT_EQ(*r.image.rows.failure, "its pixels are damaged (an IDAT chunk's checksum)");
}

// A damaged or unusual file is refused with its reason: where the damage
// lies in the pixels, when the rows are read (the rows then say why).
TEST(PngReader, DamageIsRefusedWithItsReason) {
    const Bytes good = readFile(kPngs + "rgb8.png");
    // The first IDAT chunk's checksum, behind its data.
    const std::size_t idat = good.find("IDAT") + 4;
    const std::size_t length = static_cast<unsigned char>(good[idat - 5]) | (static_cast<unsigned char>(good[idat - 6]) << 8);
    Bytes badIdatSum = good, badHeaderSum = good, cut = good.substr(0, good.size() - 30);
    badIdatSum[idat + length] = static_cast<char>(badIdatSum[idat + length] ^ 1);
    badHeaderSum[20] = static_cast<char>(badHeaderSum[20] ^ 1);
    const Bytes twoRows = Bytes(1, '\0') + "abc" + Bytes(1, '\5') + "abc";  // filter 5 on the second row
    const struct {
        const char* name;
        Bytes file;
        const char* why;
        bool atLoad;
    } cases[] = {
        {"no signature", "\x89PNX\r\n\x1a\n", "no PNG signature", true},
        {"header's checksum", badHeaderSum, "its header chunk (IHDR) is damaged (checksum)", true},
        {"a depth PNG does not have", kPngSignature + pngHeader(1, 1, 3, 0) + pngChunk("IEND", ""),
         "colour type 0 with 3 bits a sample, which PNG does not have", true},
        {"one bit, in words", kPngSignature + pngHeader(1, 1, 1, 2) + pngChunk("IEND", ""),
         "colour type 2 with 1 bit a sample, which PNG does not have", true},
        {"two palettes", kPngSignature + pngHeader(1, 1, 8, 3) + pngChunk("PLTE", "abc") + pngChunk("PLTE", "def") +
             pngChunk("IDAT", zlibCompressed(Bytes(2, '\0'))),
         "two palettes (PLTE chunks); a PNG has one at most", true},
        {"a palette of no whole entry", kPngSignature + pngHeader(1, 1, 8, 3) + pngChunk("PLTE", "ab"),
         "a palette of 2 bytes (PLTE); one holds 1 to 256 entries of 3 bytes", true},
        {"a chunk longer than PNG allows", kPngSignature + pngHeader(1, 1, 8, 0) + Bytes("\x80\0\0\0tEXt", 8) + Bytes(16, 'x'),
         "a chunk (tEXt) of 2147483648 bytes, beyond PNG's limit of 2147483647", true},
        {"a chunk longer than the file", kPngSignature + pngHeader(1, 1, 8, 0) + Bytes("\0\0\1\0tEXt", 8) + Bytes(16, 'x'),
         "cut short within its tEXt chunk", true},
        {"no pixels", kPngSignature + pngHeader(1, 1, 8, 0) + pngChunk("IEND", ""), "no pixels (no IDAT chunk)", true},
        {"palette picture without a palette", kPngSignature + pngHeader(1, 1, 8, 3) + pngChunk("IDAT", zlibCompressed(Bytes(2, '\0'))),
         "a palette picture without a palette (PLTE)", true},
        {"unknown critical chunk", kPngSignature + pngHeader(1, 1, 8, 0) + pngChunk("ABCD", "") + pngChunk("IDAT", ""),
         "a critical chunk of a kind not read (ABCD)", true},
        {"too large for a QIV", kPngSignature + pngHeader(65536, 65536, 8, 0) + pngChunk("IDAT", ""),
         "too large for a QIV file: 65536 x 65536 pixels", true},
        {"an IDAT chunk's checksum", badIdatSum, "its pixels are damaged (an IDAT chunk's checksum)", false},
        {"cut short", cut, "cut short within its IDAT chunk", false},
        {"a preset dictionary", kPngSignature + pngHeader(1, 1, 8, 0) + pngChunk("IDAT", Bytes("\x78\x20\0\0\0\1", 6) + "zz") +
             pngChunk("IEND", ""),
         "its compressed pixels ask for a preset dictionary, which PNG does not allow", false},
        {"a filter PNG does not have", kPngSignature + pngHeader(1, 2, 8, 2) + pngChunk("IDAT", zlibCompressed(twoRows)) + pngChunk("IEND", ""),
         "a row filter of type 5, which PNG does not have", false},
        {"not zlib", kPngSignature + pngHeader(1, 1, 8, 0) + pngChunk("IDAT", "garbage!") + pngChunk("IEND", ""),
         "its compressed pixels are damaged (incorrect header check)", false},
        {"not deflate", kPngSignature + pngHeader(1, 1, 8, 0) + pngChunk("IDAT", Bytes("\x79\x18zzzz", 6)) + pngChunk("IEND", ""),
         "its compressed pixels are damaged (unknown compression method)", false},
        {"a window beyond deflate's", kPngSignature + pngHeader(1, 1, 8, 0) + pngChunk("IDAT", Bytes("\x88\x1czzzz", 6)) +
             pngChunk("IEND", ""),
         "its compressed pixels are damaged (invalid window size)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Read r = readFromMemory(c.file);
        if (c.atLoad) {
            EXPECT_FALSE(r.loaded);
            EXPECT_EQ(r.why, c.why);
            continue;
        }
        ASSERT_TRUE(r.loaded) << r.why;
        EXPECT_EQ(rowsOf(r.image, "failed"), "failed");
        ASSERT_NE(r.image.rows.failure, nullptr);
        EXPECT_EQ(*r.image.rows.failure, c.why);
    }
}

}  // namespace

namespace {

// Transparency at its edges: a palette index past the palette is opaque
// black whether or not the palette has alphas, and a 16-bit transparent
// colour matches all sixteen bits of a sample, not its high byte alone.
TEST(PngReader, TransparencyMatchesWholeSamplesAndPastThePalette) {
    const auto picture = [](std::uint32_t width, int depth, int type, const Bytes& extra, const Bytes& row) {
        return kPngSignature + pngHeader(width, 1, depth, type) + extra + pngChunk("IDAT", zlibCompressed(Bytes(1, '\0') + row)) +
               pngChunk("IEND", "");
    };
    const struct {
        const char* name;
        Bytes file;
        Bytes rows;  // as delivered
    } cases[] = {
        {"past the palette, with tRNS", picture(2, 8, 3, pngChunk("PLTE", "\x10\x20\x30") + pngChunk("tRNS", Bytes(1, '\0')), Bytes("\0\5", 2)),
         Bytes("\x30\x20\x10\0\0\0\0\xff", 8)},
        {"past the palette, no tRNS", picture(2, 8, 3, pngChunk("PLTE", "\x10\x20\x30"), Bytes("\0\5", 2)),
         Bytes("\x30\x20\x10\0\0\0", 6)},
        {"16-bit RGB", picture(2, 16, 2, pngChunk("tRNS", "\x12\x34\x56\x78\x9a\xbc"), "\x12\x34\x56\x78\x9a\xbc\x12\xff\x56\xff\x9a\xff"),
         Bytes("\x9a\x56\x12\x00\x9a\x56\x12\xff", 8)},
        {"16-bit grey", picture(2, 16, 0, pngChunk("tRNS", "\x12\x34"), "\x12\x34\x12\xff"),
         Bytes("\x12\x12\x12\x00\x12\x12\x12\xff", 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Read r = readFromMemory(c.file);
        ASSERT_TRUE(r.loaded) << r.why;
        EXPECT_EQ(rowsOf(r.image), c.rows);
    }
}

}  // namespace

namespace {

// The pixels make.py draws in the large fixtures, as delivered (blue,
// green, red, alpha), rows from `first`.
Bytes largePattern(std::uint32_t width, std::uint32_t first, std::uint32_t count) {
    Bytes out;
    for (std::uint32_t y = first; y < first + count; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            out += Bytes{static_cast<char>((3 * x + y) & 255), static_cast<char>(y & 255), static_cast<char>(x & 255),
                         static_cast<char>((x ^ y) & 255)};
    return out;
}

#ifdef __linux__
// How many unnamed files this process holds open (scratch files).
int scratchFilesOpen() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.find(" (deleted)") != std::string::npos) ++count;
    }
    return count;
}
#endif

// Pictures larger than what is reordered in memory: an interlaced one read
// in order and backwards, and one that is not interlaced read backwards,
// go through the scratch file and give every pixel in its place.
TEST(PngReader, LargePicturesReorderedThroughAScratchFile) {
    for (const char* name : {"large-interlaced.png", "large.png"}) {
        SCOPED_TRACE(name);
        const Bytes file = readFile(kPngs + name);
        for (const bool backwards : {false, true}) {
            Read r = readFromMemory(file);
            ASSERT_TRUE(r.loaded) << r.why;
            ASSERT_EQ(r.image.width, 1100);
            ASSERT_EQ(r.image.height, 1000);
            const std::uint64_t rowBytes = 1100 * 4;
            constexpr std::uint32_t kBand = 37;
            Bytes band(kBand * rowBytes, '\0');
            for (std::uint32_t i = 0; i < 1000; i += kBand) {
                const std::uint32_t count = std::min<std::uint32_t>(kBand, 1000 - i);
                const std::uint32_t first = backwards ? 1000 - i - count : i;
                auto* out = reinterpret_cast<std::uint8_t*>(band.data());
                ASSERT_TRUE(fetchRows(r.image.rows, first, count, rowBytes, out) != nullptr) << *r.image.rows.failure;
                ASSERT_EQ(Bytes(band.data(), count * rowBytes), largePattern(1100, first, count)) << "rows from " << first;
#ifdef __linux__
                // Its pixels are in a scratch file (an unnamed one in the
                // temporary folder), not held whole in memory.
                if (i == 0 && (backwards || std::string(name) == "large-interlaced.png")) {
                    EXPECT_GE(scratchFilesOpen(), 1) << "the spill held in memory";
                }
#endif
            }
        }
    }
}

// Damage deep in a large picture, found by the thread that inflates it
// ahead of the rows: the read of the rows that meet it fails with the
// reason, and the rows before it are whole.
TEST(PngReader, DamageFoundAheadFailsTheRowsThatMeetIt) {
    const Bytes file = readFile(kPngs + "large.png");
    struct Case {
        const char* name;
        Bytes bytes;
        const char* reason;
    };
    // The checksum of its IDAT chunk changed: its pixels inflate well, and
    // the chunk fails only at its end, past the rows inflated ahead.
    Bytes flipped = file;
    const std::size_t type = flipped.find("IDAT");
    ASSERT_NE(type, std::string::npos);
    const std::size_t length = (std::size_t{static_cast<unsigned char>(flipped[type - 4])} << 24) |
                               (std::size_t{static_cast<unsigned char>(flipped[type - 3])} << 16) |
                               (std::size_t{static_cast<unsigned char>(flipped[type - 2])} << 8) |
                               static_cast<unsigned char>(flipped[type - 1]);
    flipped[type + 4 + length] = static_cast<char>(flipped[type + 4 + length] ^ 1);
    const Case cases[] = {{"an IDAT chunk's checksum changed", flipped, "its pixels are damaged (an IDAT chunk's checksum)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Read r = readFromMemory(c.bytes);
        ASSERT_TRUE(r.loaded) << r.why;
        const std::uint64_t rowBytes = 1100 * 4;
        Bytes band(100 * rowBytes, '\0');
        auto* out = reinterpret_cast<std::uint8_t*>(band.data());
        ASSERT_TRUE(fetchRows(r.image.rows, 0, 100, rowBytes, out) != nullptr) << *r.image.rows.failure;
        EXPECT_EQ(band, largePattern(1100, 0, 100));
        bool failed = false;
        for (std::uint32_t first = 100; first < 1000 && !failed; first += 100)
            failed = fetchRows(r.image.rows, first, 100, rowBytes, out) == nullptr;
        EXPECT_TRUE(failed);
        EXPECT_NE(r.image.rows.failure->find(c.reason), std::string::npos) << *r.image.rows.failure;
    }
}

}  // namespace
