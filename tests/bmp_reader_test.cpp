/*
 * Checks the DIB reader by comparing what it delivers with pixels and messages fixed beforehand.
 * File bytes, taken from fixtures or put together in the tests, go through decodeDib from memory
 * or through loadDibImage by path. On success the rows are pulled out by delivered, bottom row
 * first, or turned over by topDown where the reference starts at the top. DibHeaders::Plain is
 * expected to refuse headers of 108 and 124 bytes and DibHeaders::All to read them, so several
 * tests depend on which of the two is passed. Status is checked before pixels throughout, because
 * a refused picture has no rows to compare.
 */
#include "readers/bmp_reader.h"

#include <gtest/gtest.h>

#include "all_rows.h"
#include "common/little_endian.h"
#include "fixtures.h"

namespace {

// Ends in a slash because file names are appended to it directly; names in the tables may also
// climb out of the suite, as "../bmp/im-v5.bmp" does.
const std::string kSuite = std::string(QIVCONV_FIXTURES) + "/bmpsuite/";

// Keeps the status beside the image so that a test can check it first; the image means something
// only when the status is Ok.
struct Decoded {
    DibStatus status;
    DibImage image;
};

// Decodes bytes held in memory, with the plain headers unless told otherwise. The reason for a
// refusal is not collected here (the null argument), so tests that check the wording call
// decodeDib themselves.
Decoded decode(const Bytes& file, DibHeaders headers = DibHeaders::Plain) {
    Decoded d;
    auto bytes = std::make_unique<ByteSource>();
    useMemory(*bytes, reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
    d.status = decodeDib(bytes, d.image, nullptr, headers);
    return d;
}

// Bottom row first, as the reader delivers them.
Bytes delivered(const DibImage& image) {
    // Rows carry no padding here: a row is width times bytes per pixel, so 5 x 3 pixels at 3 bytes
    // make 3 rows of 15 bytes, 45 in all. The factors are widened first so that the product is
    // taken in 64 bits. An image without rows gives the text "<no rows>", which then shows up in
    // the failed comparison.
    return allRows(image.rows, static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.format),
                   static_cast<std::uint64_t>(image.height));
}

// Red, green, blue (and alpha), the top row first, as other decoders give a
// picture.
Bytes topDown(const DibImage& image) {
    // Call this only for a decoded image: the row length is a divisor below, and a width or format
    // of 0 would make it 0.
    const Bytes all = delivered(image);
    Bytes out;
    const std::size_t row = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.format);
    // The counter is tested before it is lowered, so an unsigned y runs from the last row down to
    // 0 and stops there. With 45 bytes and rows of 15, y takes the values 2, 1 and 0.
    for (std::size_t y = all.size() / row; y-- > 0;) out.append(all, y * row, row);
    return out;
}

// Lets a failed comparison print words instead of a bare enum value. The switch has no default
// case, so compilers that warn about unhandled enumerators can point here when one is added.
const char* statusName(DibStatus s) {
    switch (s) {
        case DibStatus::Ok: return "ok";
        case DibStatus::OpenFailed: return "open failed";
        case DibStatus::UnknownFormat: return "unknown format";
        case DibStatus::ConversionError: return "conversion error";
        case DibStatus::OutOfMemory: return "out of memory";
    }
    // Reached only by a value that none of the cases above names.
    return "?";
}

// One file of the suite and what is expected of it. Refused files carry 0 in place of a hash,
// since they have no pixels to compare.
struct SuiteCase {
    const char* file;
    DibStatus status;
    // FNV-1a of the top-down RGB pixels that an independent decoder gives:
    // ImageMagick; for the files that it and Pillow refuse or read by rules
    // of their own (broken run-length streams, unusual bit fields, a colour
    // index past the table, an oversized table), Wine's GDI, the platform's
    // own conversion (Pillow agrees on badfilesize and badplanes).
    std::uint64_t pixels;
};

// Short names that keep the table below readable. OpenFailed has none, because that table is
// checked on bytes already in memory, where nothing is opened by path.
constexpr DibStatus Ok = DibStatus::Ok;
constexpr DibStatus Unknown = DibStatus::UnknownFormat;
constexpr DibStatus Conversion = DibStatus::ConversionError;
constexpr DibStatus Memory = DibStatus::OutOfMemory;

TEST(BmpReader, SuiteFilesGiveTheIndependentDecodersPixelsOrAMessage) {
    // Equal hashes mark files that must give the very same pixels by different routes: pal8,
    // pal8rle, pal8os2 and pal8topdown all expect 0x4598e7515a0f7954, so expanding runs, reading
    // three-byte table entries and turning top-down rows over may not change a single byte. In the
    // same way rgb24, rgb32 and rgb32bf share one hash.
    const SuiteCase cases[] = {
        {"g/pal1.bmp", Ok, 0x93cb10c47d28db4d},       {"g/pal1bg.bmp", Ok, 0xb7b540345a58dd65},
        {"g/pal1wb.bmp", Ok, 0x93cb10c47d28db4d},     {"g/pal4.bmp", Ok, 0x7442826ad2154b09},
        {"g/pal4gs.bmp", Ok, 0x84584472fec80434},     {"g/pal4rle.bmp", Ok, 0x7442826ad2154b09},
        {"g/pal8-0.bmp", Ok, 0x4598e7515a0f7954},     {"g/pal8.bmp", Ok, 0x4598e7515a0f7954},
        {"g/pal8gs.bmp", Ok, 0x13c463af6d9a108f},     {"g/pal8nonsquare.bmp", Ok, 0xb937ea06db3c196c},
        {"g/pal8os2.bmp", Ok, 0x4598e7515a0f7954},    {"g/pal8rle.bmp", Ok, 0x4598e7515a0f7954},
        {"g/pal8topdown.bmp", Ok, 0x4598e7515a0f7954}, {"g/pal8v4.bmp", Unknown, 0},
        {"g/pal8v5.bmp", Unknown, 0},                 {"g/pal8w124.bmp", Ok, 0xb48c84d29e14ad3d},
        {"g/pal8w125.bmp", Ok, 0xdc7be9a5fc79ab93},   {"g/pal8w126.bmp", Ok, 0x06c840bab970062d},
        {"g/rgb16-565.bmp", Ok, 0x51d0a8852d09c342},  {"g/rgb16-565pal.bmp", Ok, 0x51d0a8852d09c342},
        {"g/rgb16.bmp", Ok, 0x77b89128c335923c},      {"g/rgb16bfdef.bmp", Ok, 0x77b89128c335923c},
        {"g/rgb24.bmp", Ok, 0x7cd8f819ae69b2af},      {"g/rgb24pal.bmp", Ok, 0x7cd8f819ae69b2af},
        {"g/rgb32.bmp", Ok, 0x7cd8f819ae69b2af},      {"g/rgb32bf.bmp", Ok, 0x7cd8f819ae69b2af},
        {"g/rgb32bfdef.bmp", Ok, 0x7cd8f819ae69b2af},
        {"b/badbitcount.bmp", Conversion, 0},         {"b/badbitssize.bmp", Ok, 0x93cb10c47d28db4d},
        {"b/baddens1.bmp", Ok, 0x93cb10c47d28db4d},   {"b/baddens2.bmp", Ok, 0x93cb10c47d28db4d},
        {"b/badfilesize.bmp", Ok, 0x93cb10c47d28db4d},                 {"b/badheadersize.bmp", Unknown, 0},
        {"b/badpalettesize.bmp", Conversion, 0},      {"b/badplanes.bmp", Ok, 0x93cb10c47d28db4d},
        {"b/badrle.bmp", Ok, 0xd1a0c1c46243e87d},              {"b/badrle4.bmp", Ok, 0x4a096fc2498e8404},
        {"b/badrle4bis.bmp", Ok, 0x30e328d8b70663b2},                  {"b/badrle4ter.bmp", Ok, 0x60c294bed0820023},
        {"b/badrlebis.bmp", Ok, 0x9d86a7914f922797},                   {"b/badrleter.bmp", Ok, 0x566e8b7a05d3d9af},
        {"b/badwidth.bmp", Memory, 0},                {"b/pal8badindex.bmp", Ok, 0xb1b758a9b7f78a41},
        {"b/reallybig.bmp", Conversion, 0},           {"b/rgb16-880.bmp", Conversion, 0},
        {"b/rletopdown.bmp", Conversion, 0},          {"b/shortfile.bmp", Conversion, 0},
        {"q/pal1p1.bmp", Ok, 0xeae45a26ec6206e5},     {"q/pal2.bmp", Conversion, 0},
        {"q/pal2color.bmp", Conversion, 0},           {"q/pal4rlecut.bmp", Ok, 0x6dc4d320c97c264d},
        {"q/pal4rletrns.bmp", Ok, 0xbd97da6dbe846025},                 {"q/pal8offs.bmp", Ok, 0x4598e7515a0f7954},
        {"q/pal8os2-hs.bmp", Ok, 0x4598e7515a0f7954}, {"q/pal8os2-sz.bmp", Ok, 0x4598e7515a0f7954},
        {"q/pal8os2sp.bmp", Ok, 0x4598e7515a0f7954},  {"q/pal8os2v2-16.bmp", Unknown, 0},
        {"q/pal8os2v2-40sz.bmp", Ok, 0x4598e7515a0f7954}, {"q/pal8oversizepal.bmp", Ok, 0x4598e7515a0f7954},
        {"q/pal8rlecut.bmp", Ok, 0x7ef7b01dc4e39879},                  {"q/pal8rletrns.bmp", Ok, 0x22d3c4ec645d68a8},
        {"q/rgb16-231.bmp", Ok, 0xa60173d762d76781},                   {"q/rgb16-3103.bmp", Ok, 0xc033b1f512400136},
        {"q/rgb16faketrns.bmp", Ok, 0x77b89128c335923c}, {"q/rgb24largepal.bmp", Ok, 0x7cd8f819ae69b2af},
        {"q/rgb24png.bmp", Unknown, 0},               {"q/rgb32-111110.bmp", Ok, 0xdc327cef254373d5},
        {"q/rgb32-7187.bmp", Ok, 0xfed55b0f62693c97},                  {"q/rgb32fakealpha.bmp", Ok, 0x7cd8f819ae69b2af},
        {"q/rgba32abf.bmp", Conversion, 0},           {"q/rgba64.bmp", Conversion, 0},
    };
    for (const SuiteCase& c : cases) {
        const Bytes file = readFile(kSuite + c.file);
        // An empty read ends the whole test here; otherwise a fixture that cannot be found might
        // pass for one of the refusals the table expects.
        ASSERT_FALSE(file.empty()) << c.file;
        Decoded d = decode(file);
        EXPECT_STREQ(statusName(d.status), statusName(c.status)) << c.file;
        // Branches on the status that came back, not on the expected one. A file that is refused
        // unexpectedly has been reported just above, and the loop then goes on without touching
        // pixels that are not there.
        if (d.status != DibStatus::Ok) {
            // A refusal must not leave rows behind that a caller could take for a picture.
            EXPECT_FALSE(hasRows(d.image.rows)) << c.file;
            continue;
        }
        // Both sizes must be above 0 before they are cast to unsigned below, where a negative one
        // would turn into a huge number. This also holds for top-down files, whose header stores a
        // negative height.
        ASSERT_GT(d.image.width, 0) << c.file;
        ASSERT_GT(d.image.height, 0) << c.file;
        const Bytes rows = delivered(d.image);
        // Three bytes a pixel for each picture in this table, the 32-bit ones included: with the
        // plain headers the fourth byte is dropped, not delivered as alpha.
        ASSERT_EQ(rows.size(),
                  static_cast<std::uint64_t>(d.image.width) * static_cast<std::uint64_t>(d.image.height) * 3)
            << c.file;
        if (c.pixels != 0) {
            // The hashes were taken with the top row first, so the rows have to be turned over
            // before hashing.
            EXPECT_EQ(fnv1a(topDown(d.image)), c.pixels) << c.file;
        }
        // Read from the file, where rows are converted a band at a time as
        // they are wanted, the picture is the same.
        DibImage fromFile;
        // A second image is filled by path and compared byte for byte with the rows from memory,
        // so a mistake at the edge of a band shows even where the hash of the first picture was
        // right.
        ASSERT_TRUE(loadDibImage((kSuite + c.file).c_str(), fromFile)) << c.file;
        EXPECT_EQ(delivered(fromFile), rows) << c.file;
    }
}

// Files with 108- and 124-byte headers, read as qivtool reads them: the
// masks from the header, its alpha mask the picture's alpha (red, green,
// blue, alpha a pixel), colour profiles ignored; embedded JPEG and PNG
// refused with that reason. The eight-argument tool refuses them all.
// (Channels of other widths than 8 bits are scaled by rules of each
// decoder's own: see the next test.)
TEST(BmpReader, LaterHeadersGiveTheIndependentDecodersPixels) {
    const struct {
        const char* file;
        // Bytes per pixel expected: 3 without alpha, 4 with it. 0 marks a file that must be
        // refused, and its hash is then not looked at.
        int format;
        std::uint64_t pixels;  // FNV-1a of ImageMagick's top-down RGB or RGBA pixels
        // Empty unless given, which is itself an expectation: a file that is read must leave the
        // reason empty.
        const char* why = "";
    } cases[] = {
        {"g/pal8v4.bmp", 3, 0x4598e7515a0f7954},       {"g/pal8v5.bmp", 3, 0x4598e7515a0f7954},
        {"q/rgb24prof.bmp", 3, 0x7cd8f819ae69b2af},    {"q/rgb32-xbgr.bmp", 3, 0x7cd8f819ae69b2af},
        {"q/rgba32-1.bmp", 4, 0x3de9ae486f2d6f55},     {"q/rgba32-2.bmp", 4, 0x3de9ae486f2d6f55},
        // ImageMagick's own default BMPs, of a picture without and with alpha.
        {"../bmp/im-v5.bmp", 3, 0x93dc0ab2002b65de},   {"../bmp/im-v5-alpha.bmp", 4, 0x0c834d294d94bdf2},
        {"q/rgb24jpeg.bmp", 0, 0,
         "Image file conversion error: a BMP holding a JPEG picture (compression 4), which is not read: save it as an "
         "uncompressed BMP"},
        {"q/rgb24png.bmp", 0, 0,
         "Image file conversion error: a BMP holding a PNG picture (compression 5), which is not read: save it as an "
         "uncompressed BMP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes file = readFile(kSuite + c.file);
        // The same bytes must be refused as unknown when only the plain headers are allowed, also
        // where the other mode gets as far as naming an embedded JPEG or PNG.
        EXPECT_EQ(decode(file).status, DibStatus::UnknownFormat);
        auto bytes = std::make_unique<ByteSource>();
        useMemory(*bytes, reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
        DibImage image;
        std::string why;
        const DibStatus status = decodeDib(bytes, image, &why, DibHeaders::All);
        // Stands before the branch on purpose, so that it covers both the wording of the refusals
        // and the silence of the successes.
        EXPECT_EQ(why, c.why);
        if (c.format == 0) {
            EXPECT_EQ(status, DibStatus::ConversionError);
            continue;
        }
        ASSERT_EQ(status, DibStatus::Ok);
        EXPECT_EQ(image.format, c.format);
        // The hash is printed in hexadecimal on failure, in the notation of the table. topDown
        // takes its row length from the format, so the same call serves three and four bytes a
        // pixel.
        EXPECT_EQ(fnv1a(topDown(image)), c.pixels) << std::hex << fnv1a(topDown(image));
        // Read from the file, a band at a time, the picture is the same.
        DibImage fromFile;
        ASSERT_TRUE(loadDibImage((kSuite + c.file).c_str(), fromFile, nullptr, nullptr, DibHeaders::All));
        EXPECT_EQ(delivered(fromFile), delivered(image));
    }
}

// The same bits behind a 40-byte header and its three masks.
Bytes withFortyByteHeader(const Bytes& file) {
    // Skips the 14-byte file header and takes the first 40 bytes of the longer header, whose
    // fields lie at the same places as in a 40-byte one.
    const Bytes header = file.substr(14, 40);
    // The offset of the bits stands at byte 10 of the file header and counts from the start of the
    // file, so it can be used on the whole file as it is.
    const std::uint32_t bitsAt = readLe32(reinterpret_cast<const std::uint8_t*>(file.data()) + 10);
    // The first four bytes, the header's size, are replaced by 40. The 12 bytes after the 40 are
    // the red, green and blue masks; the alpha mask behind them is left out, as is all else up to
    // the bits.
    const Bytes dib = le32(40) + header.substr(4) + file.substr(14 + 40, 12) + file.substr(bitsAt);
    // The second argument is where the bits start, counted from the info header: 40 bytes of
    // header and 12 of masks.
    return bmpFile(dib, 52);
}

// Channels of other widths than 8 bits: the colours as the same bits behind
// a 40-byte header give them (as the platform's conversion does), the
// alpha scaled to the whole range (one bit: 0 or 255; four: multiples of 17).
TEST(BmpReader, LaterHeadersAlphaOfAnyWidth) {
    for (const char* name : {"q/rgba16-4444.bmp", "q/rgba16-5551.bmp", "q/rgba16-1924.bmp", "q/rgba32-1010102.bmp"}) {
        SCOPED_TRACE(name);
        const Bytes file = readFile(kSuite + name);
        // The shortened file is decoded with the plain headers and so takes the route of an
        // ordinary bit-field bitmap, which makes it the reference for the colours.
        Decoded later = decode(file, DibHeaders::All), forty = decode(withFortyByteHeader(file));
        ASSERT_EQ(later.status, DibStatus::Ok);
        ASSERT_EQ(forty.status, DibStatus::Ok);
        ASSERT_EQ(later.image.format, 4);
        const Bytes rgba = delivered(later.image), rgb = delivered(forty.image);
        // Four bytes a pixel on one side and three on the other must come to the same number of
        // pixels before the colours are compared.
        ASSERT_EQ(rgba.size() / 4, rgb.size() / 3);
        Bytes colours;
        // Copies three bytes out of each four and so drops the alpha. Stepping straight through
        // works because the rows have no padding between them.
        for (std::size_t i = 0; i < rgba.size(); i += 4) colours.append(rgba, i, 3);
        EXPECT_EQ(colours, rgb);
    }
    // A 124-byte header with bit fields and an alpha mask, two pixels.
    const auto v5 = [](std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a, const Bytes& bits) {
        Bytes header = infoHeader(2, 1, 16, 3);
        // infoHeader starts with its own size of 40; the field is overwritten so that the reader
        // takes the masks and what follows as part of the header.
        header.replace(0, 4, le32(124));
        // The four masks bring the header from 40 to 56 bytes, and 68 zero bytes fill it up to
        // 124. The bits then follow at 124, with no separate masks in between.
        header += le32(r) + le32(g) + le32(b) + le32(a) + Bytes(124 - 56, '\0');
        return bmpFile(header + bits, 124);
    };
    // In 5-5-5-1, 0x001F sets only the blue field and leaves the top bit clear, giving 0, 0, 255
    // with alpha 0. In 4-4-4-4, 0x1F00 has red 15 and alpha 1, giving 255, 0, 0 with alpha 17
    // (0x11), and 0xF0F0 has green and alpha at 15, giving 0, 255, 0, 255.
    const struct {
        const char* name;
        Bytes file;
        // Built with an explicit length of 8, because the literals hold zero bytes and would
        // otherwise end at the first of them.
        Bytes rgba;
    } cases[] = {
        {"5-5-5-1", v5(0x7C00, 0x03E0, 0x001F, 0x8000, le16(0xFFFF) + le16(0x001F)),
         Bytes("\xff\xff\xff\xff\0\0\xff\0", 8)},
        {"4-4-4-4", v5(0x0F00, 0x00F0, 0x000F, 0xF000, le16(0x1F00) + le16(0xF0F0)),
         Bytes("\xff\0\0\x11\0\xff\0\xff", 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d = decode(c.file, DibHeaders::All);
        ASSERT_EQ(d.status, DibStatus::Ok);
        EXPECT_EQ(delivered(d.image), c.rgba);
    }
    // An alpha mask in two runs is refused, read whole or a band at a time.
    ScratchDir dir;
    // The mask 0x8001 has bits 15 and 0 set with a gap between them. The file is written to disk
    // because loadDibImage takes a path.
    writeFile(dir.path / "split.bmp", v5(0x7C00, 0x03E0, 0x001F, 0x8001, le16(0xFFFF) + le16(0x001F)));
    EXPECT_EQ(decode(readFile(dir.path / "split.bmp"), DibHeaders::All).status, DibStatus::ConversionError);
    DibImage split;
    std::string why;
    // loadDibImage only answers true or false, so the text in why is what shows that the mask was
    // the cause.
    EXPECT_FALSE(loadDibImage((dir / "split.bmp").c_str(), split, &why, nullptr, DibHeaders::All));
    EXPECT_EQ(why, "Image file conversion error: an alpha mask whose bits are not in one run");
}

}  // namespace

namespace {

// Five by three pixels as red, green, blue with the top row first, the order topDown gives. The
// length of 45 is needed because the second byte is already 0 and would end the string there.
const Bytes kPicture = Bytes(
    "\xff\x00\x00\x00\xff\x00\x00\x00\xff\xff\xff\x00\x0a\x14\x1e"
    "\x00\x00\x00\xff\xff\xff\x80\x40\x20\x0a\x14\x1e\xff\x00\x00"
    "\x01\x02\x03\x00\x00\xff\x00\xff\x00\xff\x00\x00\xc8\x64\x32",
    45);

TEST(BmpReader, FilesFromOtherEncoders) {
    Bytes quantised = kPicture;
    // Bytes 30 to 32 are the first pixel of the bottom row (two rows of 15 bytes lie before it).
    // Its colour 1, 2, 3 is expected as black in the two files compared with this copy.
    quantised.replace(30, 3, Bytes(3, '\0'));
    // Not a brightness threshold of kPicture: the top right pixel, 0a 14 1e, is nearly black there
    // and white here. These bytes belong to pbm-1bit.bmp and have to change together with it.
    const Bytes blackAndWhite = Bytes(
        "\x00\x00\x00\xff\xff\xff\x00\x00\x00\xff\xff\xff\xff\xff\xff"
        "\xff\xff\xff\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\xff"
        "\x00\x00\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff\x00\x00\x00",
        45);
    const struct {
        const char* file;
        // A reference, so the arrays it names must outlive the table; they are declared before it
        // or at file level.
        const Bytes& pixels;
    } cases[] = {
        {"pbm-1bit.bmp", blackAndWhite}, {"pbm-4bit.bmp", kPicture},     {"pbm-8bit.bmp", kPicture},
        {"pbm-24bit.bmp", kPicture},     {"pbm-os2-4bit.bmp", kPicture}, {"pbm-os2-24bit.bmp", kPicture},
        {"im-8bit.bmp", quantised},      {"im-rle8.bmp", quantised},     {"im-32bit.bmp", kPicture},
        {"im-os2.bmp", kPicture},
    };
    // A width of 5 leaves padding at the end of rows at 1, 4, 8 and 24 bits: 5 x 3 = 15 bytes are
    // stored as 16, for instance. A reader that took rows as tightly packed would go wrong from
    // the second row on.
    for (const auto& c : cases) {
        Decoded d = decode(readFile(std::string(QIVCONV_FIXTURES) + "/bmp/" + c.file));
        ASSERT_EQ(d.status, DibStatus::Ok) << c.file;
        EXPECT_EQ(d.image.width, 5) << c.file;
        EXPECT_EQ(d.image.height, 3) << c.file;
        EXPECT_EQ(topDown(d.image), c.pixels) << c.file;
    }
}

// Keeps the low eight bits of each value, so callers stay within 0 to 255. Besides pixels it also
// builds colour tables, run-length streams and padded rows.
Bytes rgb(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

// For refused files the size is given as 0 and the pixels are left empty; neither is compared.
struct OddCase {
    const char* name;
    Bytes file;
    DibStatus status;
    std::int32_t width, height;
    Bytes pixels;  // bottom row first, red, green, blue
};

TEST(BmpReader, DepthsCompressionsAndLayouts) {
    // Stored blue first, so index 0 comes out as 3, 2, 1 and index 1 as 6, 5, 4.
    const Bytes palette2 = rgb({1, 2, 3, 0, 4, 5, 6, 0});  // blue, green, red, unused
    const Bytes palette16 = [] {
        Bytes p;
        // Entry i has blue 16 times i, green i and red 0, so the green of a delivered pixel tells
        // its index: index 3 comes out as 0, 3, 48.
        for (int i = 0; i < 16; ++i) p += rgb({i * 16, i, 0, 0});
        return p;
    }();
    // With these masks 0x8410 holds red 16, green 32 and blue 16, expected as 132, 130, 132. That
    // fits moving a field to the top of the byte and repeating its highest bits below: 128 + 4 for
    // 16 in five bits, 128 + 2 for 32 in six.
    const Bytes masks565 = le32(0xF800) + le32(0x07E0) + le32(0x001F);
    // Drawn six pixels wide, the bottom row becomes 1 2 1 3 4 5. In the row above, two pixels are
    // skipped, two take colour 6 and the last two are never reached, so four of the six stay
    // black.
    const Bytes rle4Stream = rgb({3, 0x12,         // three pixels: 1 2 1
                                  0, 3, 0x34, 0x50,  // three literal pixels: 3 4 5, padded
                                  0, 0,              // end of line
                                  0, 2, 2, 0,        // move two right
                                  2, 0x66,           // two pixels of 6
                                  0, 1});            // end of bitmap
    // The second argument of bmpFile counts from the info header: 40, plus 12 for masks or 4 for
    // each table entry, so 48 means two colours and 104 sixteen; the core header gives 12 + 2 x 3
    // = 18. Cases without bmpFile start directly with the info header. Three-bit fields holding 7
    // give 224 + 28 = 252, the bits repeated once and no further.
    const OddCase cases[] = {
        {"24-bit, width 5 rows padded to 16 bytes",
         bmpFile(infoHeader(5, 1, 24, 0) + rgb({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0}), 40), DibStatus::Ok,
         5, 1, rgb({3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13})},
        {"top-down rows come bottom row first",
         bmpFile(infoHeader(1, -2, 24, 0) + rgb({1, 2, 3, 0, 4, 5, 6, 0}), 40), DibStatus::Ok, 1, 2,
         rgb({6, 5, 4, 3, 2, 1})},
        {"16-bit 5-5-5",
         bmpFile(infoHeader(2, 1, 16, 0) + le16(0x7C00) + le16(0x0421), 40), DibStatus::Ok, 2, 1,
         rgb({255, 0, 0, 8, 8, 8})},
        {"16-bit bit fields 5-6-5",
         bmpFile(infoHeader(2, 1, 16, 3) + masks565 + le16(0x07E0) + le16(0x8410), 52), DibStatus::Ok, 2, 1,
         rgb({0, 255, 0, 132, 130, 132})},
        {"bare bitmap with bit fields: the bits follow the masks",
         infoHeader(2, 1, 16, 3) + masks565 + le16(0xF800) + le16(0x001F), DibStatus::Ok, 2, 1,
         rgb({255, 0, 0, 0, 0, 255})},
        {"32-bit bit fields in another order",
         bmpFile(infoHeader(1, 1, 32, 3) + le32(0xFF) + le32(0xFF00) + le32(0xFF000000) + le32(0x11002233), 52),
         DibStatus::Ok, 1, 1, rgb({0x33, 0x22, 0x11})},
        {"32-bit ignores the top byte",
         bmpFile(infoHeader(1, 1, 32, 0) + rgb({1, 2, 3, 99}), 40), DibStatus::Ok, 1, 1, rgb({3, 2, 1})},
        {"bare 8-bit bitmap, bits right behind the table",
         infoHeader(2, 1, 8, 0, 0, 2) + palette2 + rgb({1, 0, 0, 0}), DibStatus::Ok, 2, 1, rgb({6, 5, 4, 3, 2, 1})},
        {"indices beyond the table are black",
         bmpFile(infoHeader(2, 1, 8, 0, 0, 2) + palette2 + rgb({5, 1, 0, 0}), 48), DibStatus::Ok, 2, 1,
         rgb({0, 0, 0, 6, 5, 4})},
        {"core header 1-bit, three-byte entries",
         bmpFile(coreHeader(3, 1, 1) + rgb({1, 2, 3, 4, 5, 6}) + rgb({0xA0, 0, 0, 0}), 18), DibStatus::Ok, 3, 1,
         rgb({6, 5, 4, 3, 2, 1, 6, 5, 4})},
        {"run-length 4: runs, literals, moves; skipped pixels black",
         bmpFile(infoHeader(6, 2, 4, 2, static_cast<std::uint32_t>(rle4Stream.size())) + palette16 + rle4Stream, 104),
         DibStatus::Ok, 6, 2,
         rgb({0, 1, 16, 0, 2, 32, 0, 1, 16, 0, 3, 48, 0, 4, 64, 0, 5, 80,  //
              0, 0, 0, 0, 0, 0, 0, 6, 96, 0, 6, 96, 0, 0, 0, 0, 0, 0})},
        {"run-length 8 that may stop once every row is done",
         bmpFile(infoHeader(2, 1, 8, 1, 4, 2) + palette2 + rgb({2, 1, 0, 0}), 48), DibStatus::Ok, 2, 1,
         rgb({6, 5, 4, 6, 5, 4})},
        {"run-length 8 cut before the picture is done: the rest stays black",
         bmpFile(infoHeader(2, 2, 8, 1, 4, 2) + palette2 + rgb({2, 1, 0, 0}), 48), DibStatus::Ok, 2, 2,
         rgb({6, 5, 4, 6, 5, 4, 0, 0, 0, 0, 0, 0})},
        {"run-length 8 ending inside a row: that stretch is not drawn",
         bmpFile(infoHeader(2, 1, 8, 1, 2, 2) + palette2 + rgb({2, 1}), 48), DibStatus::Ok, 2, 1, Bytes(6, '\0')},
        {"run-length 8 past the end of a row is cut there",
         bmpFile(infoHeader(2, 1, 8, 1, 8, 2) + palette2 + rgb({1, 0, 3, 1, 0, 0, 0, 1}), 48), DibStatus::Ok, 2, 1,
         rgb({3, 2, 1, 6, 5, 4})},
        {"run-length 8 moved past the picture ends there",
         bmpFile(infoHeader(2, 1, 8, 1, 8, 2) + palette2 + rgb({0, 2, 0, 1, 1, 1, 0, 1}), 48), DibStatus::Ok, 2, 1,
         Bytes(6, '\0')},
        {"run-length literal cut by the stream's end is not drawn",
         bmpFile(infoHeader(4, 1, 8, 1, 4, 2) + palette2 + rgb({0, 4, 1, 1}), 48), DibStatus::Ok, 4, 1,
         Bytes(12, '\0')},
        {"empty bit-field mask",
         bmpFile(infoHeader(1, 1, 16, 3) + le32(0xFF00) + le32(0x00FF) + le32(0) + le16(1), 52),
         DibStatus::ConversionError, 0, 0, {}},
        {"3-bit fields reach 252, as the platform's conversion gives them",
         bmpFile(infoHeader(1, 1, 16, 3) + le32(0xE000) + le32(0x1C00) + le32(0x0380) + le16(0xFF80), 52),
         DibStatus::Ok, 1, 1, rgb({252, 252, 252})},
        {"header of 108 bytes", bmpFile(le32(108) + Bytes(104, '\0') + "bits", 108), DibStatus::UnknownFormat, 0, 0, {}},
        {"header of 124 bytes", bmpFile(le32(124) + Bytes(120, '\0') + "bits", 124), DibStatus::UnknownFormat, 0, 0, {}},
        {"cut file header", Bytes("BM\x10\x00\x00", 5), DibStatus::UnknownFormat, 0, 0, {}},
        {"cut info header", bmpFile(infoHeader(1, 1, 24, 0).substr(0, 30), 40), DibStatus::UnknownFormat, 0, 0, {}},
        {"cut colour table", bmpFile(infoHeader(2, 1, 8, 0, 0, 200) + palette2, 48), DibStatus::ConversionError, 0, 0, {}},
        {"bits offset past the end", bmpFileHeader(60, 9999) + infoHeader(1, 1, 24, 0) + rgb({1, 2, 3, 0}),
         DibStatus::ConversionError, 0, 0, {}},
        {"cut bits", bmpFile(infoHeader(2, 2, 24, 0) + rgb({1, 2, 3, 4, 5, 6, 0, 0, 1}), 40),
         DibStatus::ConversionError, 0, 0, {}},
        {"colours used 65536", bmpFile(infoHeader(1, 1, 8, 0, 0, 65536) + rgb({0, 0, 0, 0}), 40),
         DibStatus::ConversionError, 0, 0, {}},
        {"non-contiguous mask",
         bmpFile(infoHeader(1, 1, 16, 3) + le32(0xF00F) + le32(0x0FF0) + le32(0) + le16(1), 52),
         DibStatus::ConversionError, 0, 0, {}},
        {"depth 2", bmpFile(infoHeader(4, 1, 2, 0, 0, 4) + palette2 + palette2 + rgb({0, 0, 0, 0}), 56),
         DibStatus::ConversionError, 0, 0, {}},
        {"top-down run-length", bmpFile(infoHeader(2, -1, 8, 1, 4, 2) + palette2 + rgb({2, 1, 0, 1}), 48),
         DibStatus::ConversionError, 0, 0, {}},
        {"width 0", bmpFile(infoHeader(0, 1, 24, 0) + rgb({0, 0, 0, 0}), 40), DibStatus::OutOfMemory, 0, 0, {}},
        {"height 0", bmpFile(infoHeader(1, 0, 24, 0) + rgb({0, 0, 0, 0}), 40), DibStatus::OutOfMemory, 0, 0, {}},
        {"negative width", bmpFile(infoHeader(-1, 1, 24, 0) + rgb({0, 0, 0, 0}), 40), DibStatus::OutOfMemory, 0, 0, {}},
        {"width near the 32-bit limit", bmpFile(infoHeader(0x7FFFFFFF, 1, 24, 0) + rgb({0, 0, 0, 0}), 40),
         DibStatus::ConversionError, 0, 0, {}},
        {"height near the 32-bit limit", bmpFile(infoHeader(1, INT32_MIN, 24, 0) + rgb({0, 0, 0, 0}), 40),
         DibStatus::ConversionError, 0, 0, {}},
        {"nonsense depth and compression are refused before anything is allocated",
         bmpFile(infoHeader(327680, -3, 62488, 2490368) + rgb({0, 0, 0, 0}), 40), DibStatus::ConversionError, 0, 0, {}},
        {"default image size of a huge picture", bmpFile(infoHeader(0x7FFFFFF0, 0x7FFFFFF0, 32, 0) + rgb({0, 0}), 40),
         DibStatus::ConversionError, 0, 0, {}},
        {"huge run-length picture", bmpFile(infoHeader(0x7FFFFFFF, 0x7FFFFFFF, 8, 1, 2, 2) + palette2 + rgb({0, 1}), 48),
         DibStatus::OutOfMemory, 0, 0, {}},
    };
    for (const OddCase& c : cases) {
        Decoded d = decode(c.file);
        EXPECT_STREQ(statusName(d.status), statusName(c.status)) << c.name;
        // Pixels are compared only when success was both expected and reached; a wrong status has
        // already been recorded above and must not lead on to missing rows.
        if (c.status != DibStatus::Ok || d.status != DibStatus::Ok) continue;
        EXPECT_EQ(d.image.width, c.width) << c.name;
        EXPECT_EQ(d.image.height, c.height) << c.name;
        EXPECT_EQ(delivered(d.image), c.pixels) << c.name;
    }
}

TEST(BmpReader, LoadsFromPathsAndNamesItsFailures) {
    ScratchDir dir;
    writeFile(dir / "empty.bmp", "");
    DibImage image;
    // An empty file and a missing one give the same answer here. The image is used again after
    // both, so a failed load must leave it fit for a later one.
    EXPECT_FALSE(loadDibImage((dir / "empty.bmp").c_str(), image));
    EXPECT_FALSE(loadDibImage((dir / "missing.bmp").c_str(), image));
    writeFile(dir / "ok.bmp", bmpFile(infoHeader(1, 1, 24, 0) + rgb({1, 2, 3, 0}), 40));
    ASSERT_TRUE(loadDibImage((dir / "ok.bmp").c_str(), image));
    EXPECT_EQ(delivered(image), rgb({3, 2, 1}));

    // Headers and a colour table of 1100 entries that reach past the first
    // 4 KiB, which is all that is read at first.
    Bytes table;
    // Blue is the index modulo 256, green 7 and red 9, so a delivered pixel shows which entry it
    // came from.
    for (int i = 0; i < 1100; ++i) table += rgb({i & 255, 7, 9, 0});
    const Bytes dib = infoHeader(2, 1, 8, 0, 0, 1100) + table + rgb({1, 200, 0, 0});
    // Guards the point of the case: 14 + 40 + 4400 + 4 = 4458 bytes. With a table small enough to
    // fit in the first read, the test would still pass but prove nothing about the second.
    ASSERT_GT(14 + dib.size(), 4096u);
    writeFile(dir / "big-table.bmp", bmpFile(dib, 40 + table.size()));
    DibImage bigTable;
    ASSERT_TRUE(loadDibImage((dir / "big-table.bmp").c_str(), bigTable));
    // Indices 1 and 200 pick the blues 1 and 200; the two bytes after them in the file only pad
    // the row to four.
    EXPECT_EQ(delivered(bigTable), rgb({9, 7, 1, 9, 7, 200}));

    // Only this message names the path and ends in a line break; the other three are expected to
    // come out the same whatever name is passed.
    EXPECT_EQ(dibFailureMessage(DibStatus::OpenFailed, "C:\\a b.bmp"), "Failed to open DIB file C:\\a b.bmp.\n");
    EXPECT_EQ(dibFailureMessage(DibStatus::UnknownFormat, "x"), "Unknown DIB file format.");
    EXPECT_EQ(dibFailureMessage(DibStatus::ConversionError, "x"), "Image file conversion error.");
    EXPECT_EQ(dibFailureMessage(DibStatus::OutOfMemory, "x"), "Out of memory.");
}

}  // namespace

namespace {

// What is refused says why, in words of its own.
TEST(BmpReader, RefusalsSayWhy) {
    // One 16-bit pixel takes two bytes, and the row is padded to four.
    const Bytes pixel16 = Bytes(4, '\0');
    // The first text has no "Image file conversion error" in front, unlike the others. The bits
    // start at 52 behind three masks and at 44 behind a one-entry table. The mask 0x15 is 10101 in
    // binary, three single bits with gaps.
    const struct {
        const char* name;
        Bytes file;
        const char* why;
    } cases[] = {
        {"a negative width", bmpFile(infoHeader(-4, 4, 24, 0) + Bytes(64, '\0'), 40),
         "a picture of -4 x 4 pixels; a BMP's width is above 0 and its height not 0"},
        {"a mask of 0", bmpFile(infoHeader(1, 1, 16, 3) + le32(0) + le32(0x3E0) + le32(0x1F) + pixel16, 52),
         "Image file conversion error: a bit-field mask of 0 for red"},
#ifndef _WIN32  // the platform's conversion takes such a mask
        {"a split mask", bmpFile(infoHeader(1, 1, 16, 3) + le32(0x7C00) + le32(0x3E0) + le32(0x15) + pixel16, 52),
         "Image file conversion error: a bit-field mask for blue whose bits are not in one run"},
#endif
        {"run-length, top row first", bmpFile(infoHeader(2, -2, 8, 1, 2, 1) + Bytes(4, '\0') + Bytes("\0\1", 2), 44),
         "Image file conversion error: a run-length bitmap stored top row first, which BMP does not allow"},
        {"64 bits a pixel", bmpFile(infoHeader(1, 1, 64, 0) + Bytes(8, '\0'), 40),
         "Image file conversion error: 64 bits a pixel, which is not read: only 1, 4, 8, 16, 24 and 32 are"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The source is set up by hand because decode passes no place for the reason.
        auto bytes = std::make_unique<ByteSource>();
        useMemory(*bytes, reinterpret_cast<const std::uint8_t*>(c.file.data()), c.file.size());
        DibImage image;
        std::string why;
        // Any failure will do, since the status differs between the cases: the earlier table
        // expects OutOfMemory for a negative width and ConversionError for a top-down run-length
        // bitmap. The wording below is what tells them apart.
        EXPECT_NE(decodeDib(bytes, image, &why, DibHeaders::All), DibStatus::Ok);
        EXPECT_EQ(why, c.why);
    }
}

}  // namespace
