#include "readers/tga_reader.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace {

struct Loaded {
    PixelBuffer pixels;
    std::int32_t width = -1, height = -1, format = -7;
};

Loaded load(const std::string& path) {
    Loaded l;
    l.pixels = loadTga(path.c_str(), l.width, l.height, l.format);
    return l;
}

Bytes contents(const PixelBuffer& b) { return Bytes(reinterpret_cast<const char*>(b.data.get()), b.size); }

TEST(TgaReader, AcceptedKindsAreReadAsStored) {
    ScratchDir dir;
    struct Case {
        int type, depth, width, height;
        int format;
    } cases[] = {{2, 24, 3, 2, 3}, {2, 32, 2, 2, 4}, {3, 8, 5, 1, 1}};
    for (const Case& c : cases) {
        Bytes pixels;
        for (int i = 0; i < c.width * c.height * c.format; ++i) pixels += static_cast<char>(i + 1);
        writeFile(dir / "a.tga", tgaFile(c.type, c.depth, c.width, c.height, pixels + "trailing"));
        Loaded l = load(dir / "a.tga");
        ASSERT_TRUE(hasPixels(l.pixels)) << c.type << "/" << c.depth;
        EXPECT_EQ(contents(l.pixels), pixels);
        EXPECT_EQ(l.width, c.width);
        EXPECT_EQ(l.height, c.height);
        EXPECT_EQ(l.format, c.format);
    }
}

TEST(TgaReader, SkipsIdentificationAndColourMap) {
    ScratchDir dir;
    writeFile(dir / "id.tga", tgaFile(2, 24, 1, 1, "abc", 5));
    Loaded id = load(dir / "id.tga");
    ASSERT_TRUE(hasPixels(id.pixels));
    EXPECT_EQ(contents(id.pixels), "abc");

    writeFile(dir / "map.tga", tgaFile(2, 24, 1, 1, "xyz", 2, 4));
    Loaded map = load(dir / "map.tga");
    ASSERT_TRUE(hasPixels(map.pixels));
    EXPECT_EQ(contents(map.pixels), "xyz");
}

TEST(TgaReader, UnsupportedKindsReportTheirSizeButLoadNothing) {
    ScratchDir dir;
    struct Case {
        int type, depth;
    } cases[] = {{10, 24}, {1, 8}, {2, 16}, {3, 16}, {2, 8}, {3, 24}, {0, 0}};
    for (const Case& c : cases) {
        writeFile(dir / "u.tga", tgaFile(c.type, c.depth, 300, 2, Bytes(300 * 2 * 4, 'p')));
        Loaded l = load(dir / "u.tga");
        EXPECT_FALSE(hasPixels(l.pixels)) << c.type << "/" << c.depth;
        EXPECT_EQ(l.width, 300);
        EXPECT_EQ(l.height, 2);
        EXPECT_EQ(l.format, -7) << "format is left alone";
    }
}

TEST(TgaReader, EmptyPictureIsLoadedNotMissing) {
    ScratchDir dir;
    writeFile(dir / "w0.tga", tgaFile(2, 24, 0, 5, ""));
    Loaded l = load(dir / "w0.tga");
    EXPECT_TRUE(hasPixels(l.pixels));
    EXPECT_EQ(l.pixels.size, 0u);
    EXPECT_EQ(l.width, 0);
    EXPECT_EQ(l.height, 5);
    EXPECT_EQ(l.format, 3);
}

TEST(TgaReader, ShortOrMissingFilesLoadNothing) {
    ScratchDir dir;
    const Bytes whole = tgaFile(2, 32, 4, 4, Bytes(64, 'q'));
    for (std::size_t cut : {std::size_t{0}, std::size_t{5}, std::size_t{17}, std::size_t{18}, whole.size() - 1}) {
        writeFile(dir / "short.tga", whole.substr(0, cut));
        Loaded l = load(dir / "short.tga");
        EXPECT_FALSE(hasPixels(l.pixels)) << "cut at " << cut;
        EXPECT_EQ(l.format, -7);
    }
    // A header announcing 65535 x 65535 pixels on a tiny file.
    writeFile(dir / "huge.tga", tgaFile(2, 32, 65535, 65535, "tiny"));
    Loaded huge = load(dir / "huge.tga");
    EXPECT_FALSE(hasPixels(huge.pixels));
    EXPECT_EQ(huge.width, 65535);

    Loaded missing = load(dir / "missing.tga");
    EXPECT_FALSE(hasPixels(missing.pixels));
    EXPECT_EQ(missing.width, 0);
    EXPECT_EQ(missing.height, 0);

    Loaded folder = load(dir.path.string());
    EXPECT_FALSE(hasPixels(folder.pixels));
}

}  // namespace
