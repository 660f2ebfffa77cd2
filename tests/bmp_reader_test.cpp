#include "readers/bmp_reader.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace {

const std::string kSuite = std::string(QIVCONV_FIXTURES) + "/bmpsuite/";

struct Decoded {
    DibStatus status;
    DibImage image;
};

Decoded decode(const Bytes& file) {
    Decoded d;
    MappedFile none;
    d.status = decodeDib(reinterpret_cast<const std::uint8_t*>(file.data()), file.size(), none, d.image);
    return d;
}

// Red, green, blue, the top row first, as other decoders give a picture.
Bytes topDown(const DibImage& image) {
    Bytes out;
    const std::size_t row = static_cast<std::size_t>(image.width) * 3;
    for (std::int32_t y = image.height; y-- > 0;)
        out.append(reinterpret_cast<const char*>(image.pixels.data.get()) + static_cast<std::size_t>(y) * row, row);
    return out;
}

std::uint64_t fnv1a(const Bytes& bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

const char* statusName(DibStatus s) {
    switch (s) {
        case DibStatus::Ok: return "ok";
        case DibStatus::OpenFailed: return "open failed";
        case DibStatus::UnknownFormat: return "unknown format";
        case DibStatus::ConversionError: return "conversion error";
        case DibStatus::OutOfMemory: return "out of memory";
    }
    return "?";
}

struct SuiteCase {
    const char* file;
    DibStatus status;
    // FNV-1a of the top-down RGB pixels that an independent decoder
    // (ImageMagick) gives; 0 where no other decoder agrees or reads it.
    std::uint64_t pixels;
};

constexpr DibStatus Ok = DibStatus::Ok;
constexpr DibStatus Unknown = DibStatus::UnknownFormat;
constexpr DibStatus Conversion = DibStatus::ConversionError;
constexpr DibStatus Memory = DibStatus::OutOfMemory;

TEST(BmpReader, SuiteFilesGiveTheIndependentDecodersPixelsOrAMessage) {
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
        {"b/badfilesize.bmp", Ok, 0},                 {"b/badheadersize.bmp", Unknown, 0},
        {"b/badpalettesize.bmp", Conversion, 0},      {"b/badplanes.bmp", Ok, 0},
        {"b/badrle.bmp", Conversion, 0},              {"b/badrle4.bmp", Conversion, 0},
        {"b/badrle4bis.bmp", Ok, 0},                  {"b/badrle4ter.bmp", Conversion, 0},
        {"b/badrlebis.bmp", Ok, 0},                   {"b/badrleter.bmp", Conversion, 0},
        {"b/badwidth.bmp", Memory, 0},                {"b/pal8badindex.bmp", Ok, 0},
        {"b/reallybig.bmp", Conversion, 0},           {"b/rgb16-880.bmp", Ok, 0xd1ad6fbd80a89a58},
        {"b/rletopdown.bmp", Conversion, 0},          {"b/shortfile.bmp", Conversion, 0},
        {"q/pal1p1.bmp", Ok, 0xeae45a26ec6206e5},     {"q/pal2.bmp", Conversion, 0},
        {"q/pal2color.bmp", Conversion, 0},           {"q/pal4rlecut.bmp", Ok, 0},
        {"q/pal4rletrns.bmp", Ok, 0},                 {"q/pal8offs.bmp", Ok, 0x4598e7515a0f7954},
        {"q/pal8os2-hs.bmp", Ok, 0x4598e7515a0f7954}, {"q/pal8os2-sz.bmp", Ok, 0x4598e7515a0f7954},
        {"q/pal8os2sp.bmp", Ok, 0x4598e7515a0f7954},  {"q/pal8os2v2-16.bmp", Unknown, 0},
        {"q/pal8os2v2-40sz.bmp", Ok, 0x4598e7515a0f7954}, {"q/pal8oversizepal.bmp", Ok, 0},
        {"q/pal8rlecut.bmp", Ok, 0},                  {"q/pal8rletrns.bmp", Ok, 0},
        {"q/rgb16-231.bmp", Ok, 0},                   {"q/rgb16-3103.bmp", Ok, 0},
        {"q/rgb16faketrns.bmp", Ok, 0x77b89128c335923c}, {"q/rgb24largepal.bmp", Ok, 0x7cd8f819ae69b2af},
        {"q/rgb24png.bmp", Unknown, 0},               {"q/rgb32-111110.bmp", Ok, 0},
        {"q/rgb32-7187.bmp", Ok, 0},                  {"q/rgb32fakealpha.bmp", Ok, 0x7cd8f819ae69b2af},
        {"q/rgba32abf.bmp", Conversion, 0},           {"q/rgba64.bmp", Conversion, 0},
    };
    for (const SuiteCase& c : cases) {
        const Bytes file = readFile(kSuite + c.file);
        ASSERT_FALSE(file.empty()) << c.file;
        Decoded d = decode(file);
        EXPECT_STREQ(statusName(d.status), statusName(c.status)) << c.file;
        if (d.status != DibStatus::Ok) {
            EXPECT_FALSE(hasPixels(d.image.pixels)) << c.file;
            continue;
        }
        ASSERT_GT(d.image.width, 0) << c.file;
        ASSERT_GT(d.image.height, 0) << c.file;
        ASSERT_EQ(d.image.pixels.size,
                  static_cast<std::uint64_t>(d.image.width) * static_cast<std::uint64_t>(d.image.height) * 3)
            << c.file;
        if (c.pixels != 0) {
            EXPECT_EQ(fnv1a(topDown(d.image)), c.pixels) << c.file;
        }
    }
}

}  // namespace
