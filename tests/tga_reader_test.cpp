#include "readers/tga_reader.h"

#include <gtest/gtest.h>

#include "all_rows.h"
#include "fixtures.h"

namespace {

struct Loaded {
    bool loaded = false;
    SourceImage image;
    std::int32_t width = -1, height = -1, format = -7;
};

Loaded load(const std::string& path) {
    Loaded l;
    l.image.width = -1;
    l.image.height = -1;
    l.image.format = -7;
    l.loaded = loadTga(path.c_str(), l.image);
    l.width = l.image.width;
    l.height = l.image.height;
    l.format = l.image.format;
    EXPECT_EQ(l.loaded, hasRows(l.image.rows));
    return l;
}

Bytes contents(const Loaded& l) {
    return allRows(l.image.rows, static_cast<std::uint64_t>(l.width) * static_cast<std::uint64_t>(l.format),
                   static_cast<std::uint64_t>(l.height));
}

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
        ASSERT_TRUE(l.loaded) << c.type << "/" << c.depth;
        EXPECT_EQ(contents(l), pixels);
        EXPECT_EQ(l.width, c.width);
        EXPECT_EQ(l.height, c.height);
        EXPECT_EQ(l.format, c.format);
    }
}

TEST(TgaReader, SkipsIdentificationAndColourMap) {
    ScratchDir dir;
    writeFile(dir / "id.tga", tgaFile(2, 24, 1, 1, "abc", 5));
    Loaded id = load(dir / "id.tga");
    ASSERT_TRUE(id.loaded);
    EXPECT_EQ(contents(id), "abc");

    // Entries of 15 and 16 bits take two bytes each, of 24 three, of 32 four.
    for (int bits : {15, 16, 24, 32}) {
        SCOPED_TRACE(bits);
        writeFile(dir / "map.tga", tgaFile(2, 24, 1, 1, "xyz", 2, 3, bits));
        Loaded map = load(dir / "map.tga");
        ASSERT_TRUE(map.loaded);
        EXPECT_EQ(contents(map), "xyz");
    }
}

TEST(TgaReader, UnsupportedKindsReportTheirSizeButLoadNothing) {
    ScratchDir dir;
    struct Case {
        int type, depth;
    } cases[] = {{10, 24}, {1, 8}, {2, 16}, {3, 16}, {2, 8}, {3, 24}, {0, 0}};
    for (const Case& c : cases) {
        writeFile(dir / "u.tga", tgaFile(c.type, c.depth, 300, 2, Bytes(300 * 2 * 4, 'p')));
        Loaded l = load(dir / "u.tga");
        EXPECT_FALSE(l.loaded) << c.type << "/" << c.depth;
        EXPECT_EQ(l.width, 300);
        EXPECT_EQ(l.height, 2);
        EXPECT_EQ(l.format, -7) << "format is left alone";
    }
}

TEST(TgaReader, EmptyPictureIsLoadedNotMissing) {
    ScratchDir dir;
    writeFile(dir / "w0.tga", tgaFile(2, 24, 0, 5, ""));
    Loaded l = load(dir / "w0.tga");
    EXPECT_TRUE(l.loaded);
    EXPECT_EQ(contents(l), "");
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
        EXPECT_FALSE(l.loaded) << "cut at " << cut;
        EXPECT_EQ(l.format, -7);
    }
    // A header announcing 65535 x 65535 pixels on a tiny file.
    writeFile(dir / "huge.tga", tgaFile(2, 32, 65535, 65535, "tiny"));
    Loaded huge = load(dir / "huge.tga");
    EXPECT_FALSE(huge.loaded);
    EXPECT_EQ(huge.width, 65535);

    Loaded missing = load(dir / "missing.tga");
    EXPECT_FALSE(missing.loaded);
    EXPECT_EQ(missing.width, 0);
    EXPECT_EQ(missing.height, 0);

    Loaded folder = load(dir.path.string());
    EXPECT_FALSE(folder.loaded);
}

}  // namespace
