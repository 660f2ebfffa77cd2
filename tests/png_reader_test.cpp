#include "readers/png_reader.h"

#include <gtest/gtest.h>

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
        {"no pixels", kPngSignature + pngHeader(1, 1, 8, 0) + pngChunk("IEND", ""), "no pixels (no IDAT chunk)", true},
        {"palette picture without a palette", kPngSignature + pngHeader(1, 1, 8, 3) + pngChunk("IDAT", zlibCompressed(Bytes(2, '\0'))),
         "a palette picture without a palette (PLTE)", true},
        {"unknown critical chunk", kPngSignature + pngHeader(1, 1, 8, 0) + pngChunk("ABCD", "") + pngChunk("IDAT", ""),
         "a critical chunk of a kind not read (ABCD)", true},
        {"too large for a QIV", kPngSignature + pngHeader(65536, 65536, 8, 0) + pngChunk("IDAT", ""),
         "too large for a QIV file: 65536 x 65536 pixels", true},
        {"an IDAT chunk's checksum", badIdatSum, "its pixels are damaged (an IDAT chunk's checksum)", false},
        {"cut short", cut, "its pixels end before its last row", false},
        {"a filter PNG does not have", kPngSignature + pngHeader(1, 2, 8, 2) + pngChunk("IDAT", zlibCompressed(twoRows)) + pngChunk("IEND", ""),
         "a row filter of type 5, which PNG does not have", false},
        {"not zlib", kPngSignature + pngHeader(1, 1, 8, 0) + pngChunk("IDAT", "garbage!") + pngChunk("IEND", ""),
         "its compressed pixels are damaged (incorrect header check)", false},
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
