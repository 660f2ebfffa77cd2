/*
 * Checks the TGA reader by building small files, or taking stored ones, and comparing the rows it
 * gives with known bytes. Tests go in by two ways: load() writes nothing itself and calls loadTga
 * on a path, mostly in a scratch directory, while readFromMemory() calls readTga on bytes held in
 * memory and lets the test choose between TgaKinds::Plain and TgaKinds::All. Both end in a
 * SourceImage whose rows are pulled only afterwards, through contents(), allRows or readRows.
 * Those sizes come from the image's own width, height and format, so a test asserts that loading
 * succeeded before it asks for pixels.
 */
#include "readers/tga_reader.h"

#include <gtest/gtest.h>

#include "all_rows.h"
#include "fixtures.h"

namespace {

// The starting values are ones no TGA header can produce, so a field the reader never touched can
// be told from one it set.
struct Loaded {
    bool loaded = false;
    SourceImage image;
    std::int32_t width = -1, height = -1, format = -7;
};

// The image gets the same impossible values before the call, since loadTga writes into it
// directly. They are copied out afterwards whether or not loading succeeded, which lets tests see
// what a refused file still reports.
Loaded load(const std::string& path) {
    Loaded l;
    l.image.width = -1;
    l.image.height = -1;
    l.image.format = -7;
    l.loaded = loadTga(path.c_str(), l.image);
    l.width = l.image.width;
    l.height = l.image.height;
    l.format = l.image.format;
    // Holds on failing loads too: the returned flag and the presence of rows must agree, so no
    // caller sees rows from a refused file.
    EXPECT_EQ(l.loaded, hasRows(l.image.rows));
    return l;
}

// The format doubles as the number of bytes per pixel: 3 pixels at format 3 make rows of 9 bytes.
// After a refused load the format may still be -7, which the cast turns into a huge row size, so
// call this only when loaded is true.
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
        // Counting bytes show any shift or swap: the 3 x 2 picture at 24 bits holds 1 to 18, blue,
        // green and red in stored order.
        for (int i = 0; i < c.width * c.height * c.format; ++i) pixels += static_cast<char>(i + 1);
        // The extra bytes after the last row must neither fail the load nor turn up in the rows.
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
    // Five bytes of identification move the pixels from byte 18 to byte 23.
    writeFile(dir / "id.tga", tgaFile(2, 24, 1, 1, "abc", 5));
    Loaded id = load(dir / "id.tga");
    ASSERT_TRUE(id.loaded);
    EXPECT_EQ(contents(id), "abc");

    // Entries of 15 and 16 bits take two bytes each, of 24 three, of 32 four.
    for (int bits : {15, 16, 24, 32}) {
        SCOPED_TRACE(bits);
        // A true-colour picture may carry a map it does not use. With two bytes of identification
        // and three entries, the pixels start at 18 + 2 + 6 = 26 for 15 or 16 bits, at 29 for 24
        // bits and at 32 for 32 bits.
        writeFile(dir / "map.tga", tgaFile(2, 24, 1, 1, "xyz", 2, 3, bits));
        Loaded map = load(dir / "map.tga");
        ASSERT_TRUE(map.loaded);
        EXPECT_EQ(contents(map), "xyz");
    }
}

// loadTga is called without naming kinds, so it refuses even some that readTga takes with
// TgaKinds::All, such as run-length and 16-bit true colour.
TEST(TgaReader, UnsupportedKindsReportTheirSizeButLoadNothing) {
    ScratchDir dir;
    struct Case {
        int type, depth;
    } cases[] = {{10, 24}, {1, 8}, {2, 16}, {3, 16}, {2, 8}, {3, 24}, {0, 0}};
    for (const Case& c : cases) {
        // 2400 bytes are more than any of these depths needs (24 bits take 1800), so the refusal
        // comes from the kind and not from a short file. A width of 300 needs both bytes of its
        // header field.
        writeFile(dir / "u.tga", tgaFile(c.type, c.depth, 300, 2, Bytes(300 * 2 * 4, 'p')));
        Loaded l = load(dir / "u.tga");
        EXPECT_FALSE(l.loaded) << c.type << "/" << c.depth;
        EXPECT_EQ(l.width, 300);
        EXPECT_EQ(l.height, 2);
        EXPECT_EQ(l.format, -7) << "format is left alone";
    }
}

// A width of 0 makes five rows of no bytes. That counts as a successful load with rows present, so
// callers can tell an empty picture from a failure.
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
    // 0, 5 and 17 end inside the header, 18 leaves a whole header without pixels, and the last
    // cut, 81 of 82 bytes, lacks a single byte.
    for (std::size_t cut : {std::size_t{0}, std::size_t{5}, std::size_t{17}, std::size_t{18}, whole.size() - 1}) {
        writeFile(dir / "short.tga", whole.substr(0, cut));
        Loaded l = load(dir / "short.tga");
        EXPECT_FALSE(l.loaded) << "cut at " << cut;
        EXPECT_EQ(l.format, -7);
    }
    // A header announcing 65535 x 65535 pixels on a tiny file.
    writeFile(dir / "huge.tga", tgaFile(2, 32, 65535, 65535, "tiny"));
    // The header announces over 17 billion bytes, more than 32 bits can count, against four
    // present. The width is still reported, as the header itself is whole.
    Loaded huge = load(dir / "huge.tga");
    EXPECT_FALSE(huge.loaded);
    EXPECT_EQ(huge.width, 65535);

    // A file that cannot be opened sets the size to 0 instead of leaving the -1 given by load().
    Loaded missing = load(dir / "missing.tga");
    EXPECT_FALSE(missing.loaded);
    EXPECT_EQ(missing.width, 0);
    EXPECT_EQ(missing.height, 0);

    // Some systems let a folder be opened and fail only when it is read, so this can take another
    // path than the missing file.
    Loaded folder = load(dir.path.string());
    EXPECT_FALSE(folder.loaded);
}

}  // namespace

namespace {

// Reads a TGA from memory, as the readers take any byte source.
struct FromMemory {
    // Declared before the image, so it is destroyed after it: rows are read after loading, and the
    // source was given a pointer into these bytes.
    Bytes bytes;
    SourceImage image;
    std::string why;
    bool loaded = false;
};

void readFromMemory(FromMemory& m, TgaKinds kinds) {
    auto source = std::make_unique<ByteSource>();
    // No copy is made here, so m.bytes must not be changed, nor m moved, while the image's rows
    // are still wanted.
    useMemory(*source, reinterpret_cast<const std::uint8_t*>(m.bytes.data()), m.bytes.size());
    m.loaded = readTga(std::move(source), m.image, &m.why, kinds);
}

Bytes contents(const FromMemory& m) {
    return allRows(m.image.rows, static_cast<std::uint64_t>(m.image.width) * static_cast<std::uint64_t>(m.image.format),
                   static_cast<std::uint64_t>(m.image.height));
}

// A run-length picture gives what the same picture stored uncompressed
// gives, row by row and in bands that start inside packets.
TEST(TgaReader, RunLengthPicturesGiveTheirUncompressedRows) {
    const struct {
        int type, depth, format;
    } kinds[] = {{10, 24, 3}, {10, 32, 4}, {11, 8, 1}};
    for (const auto& k : kinds) {
        // A TGA packet holds at most 128 pixels, so 130 and 300 need several packets to a row,
        // while at widths 1 and 5 one packet can span several rows.
        for (int width : {1, 5, 130, 300}) {
            SCOPED_TRACE(std::to_string(k.type) + "/" + std::to_string(k.depth) + ", width " + std::to_string(width));
            const int height = 7;
            // Runs of repeated pixels (some longer than a row), then noise.
            Bytes pixels;
            for (int i = 0; i < width * height; ++i) {
                // The first run covers two rows and three pixels, so it ends inside the third row:
                // at width 5, pixels 0 to 12. After it, short runs of 40 alternate with changing
                // values, which makes both run and raw packets likely within one row.
                const int value = i < width * 2 + 3 ? 9 : (i % 11 < 4 ? 40 : i * 7);
                // Each channel differs by one (9, 10, 11), so a run repeated by bytes instead of
                // whole pixels would show.
                for (int b = 0; b < k.format; ++b) pixels += static_cast<char>(value + b);
            }
            FromMemory m;
            // The three bytes of identification make the packets start at byte 21, not straight
            // after the header.
            m.bytes = tgaFile(k.type, k.depth, width, height, runLengthPixels(pixels, k.format), 3);
            readFromMemory(m, TgaKinds::All);
            ASSERT_TRUE(m.loaded) << m.why;
            EXPECT_EQ(m.image.format, k.format);
            const std::uint64_t rowBytes = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(k.format);
            EXPECT_EQ(allRows(m.image.rows, rowBytes, height), pixels);
            // Each row in turn starts a band of two, without the rows before it being asked for in
            // the same call. The last band is cut to what is left: of 7 rows, first = 6 gives a
            // count of 1.
            for (std::uint64_t first = 0; first < static_cast<std::uint64_t>(height); ++first) {
                Bytes band(static_cast<std::size_t>(2 * rowBytes), '\0');
                const std::uint64_t count = first + 2 <= static_cast<std::uint64_t>(height) ? 2 : 1;
                ASSERT_TRUE(m.image.rows.readRows(m.image.rows.state.get(), first, count,
                                                  reinterpret_cast<std::uint8_t*>(band.data())));
                EXPECT_EQ(band.substr(0, static_cast<std::size_t>(count * rowBytes)),
                          pixels.substr(static_cast<std::size_t>(first * rowBytes), static_cast<std::size_t>(count * rowBytes)));
            }
        }
    }
}

// Colour-mapped pictures, written by other encoders, give what the same
// picture stored as 24 bits gives.
TEST(TgaReader, ColourMappedFilesGiveTheirTrueColourPixels) {
    const std::string tga = std::string(QIVCONV_FIXTURES) + "/tga/";
    const struct {
        const char* file;
        const char* reference;
    } cases[] = {
        {"pbm-cmap.tga", "pbm-24bit.tga"},     {"pbm-cmap-rle.tga", "pbm-24bit.tga"},
        {"im-cmap.tga", "im-24bit.tga"},       {"im-cmap-rle.tga", "im-24bit.tga"},
        {"pbm-cmap16.tga", "im-from-cmap16-24bit.tga"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        FromMemory m, reference;
        m.bytes = readFile(tga + c.file);
        reference.bytes = readFile(tga + c.reference);
        readFromMemory(m, TgaKinds::All);
        // Plain refuses colour-mapped and run-length files, so the reference cannot pass through
        // the code under test here.
        readFromMemory(reference, TgaKinds::Plain);
        ASSERT_TRUE(m.loaded) << m.why;
        ASSERT_TRUE(reference.loaded) << reference.why;
        // The pixel size follows the map's entries, not the one-byte indices.
        EXPECT_EQ(m.image.format, 3);
        EXPECT_EQ(contents(m), contents(reference));
    }
}

// 15- and 16-bit pixels and map entries: five bits a channel scaled to
// 0-255 (as other decoders scale them), the attribute bit as alpha where
// the descriptor announces one alpha bit; indices outside the map black.
TEST(TgaReader, FiveBitPixelsAndMapsGiveTheirBytes) {
    // Blue, green, red, white, a mid grey with the attribute bit, black.
    const Bytes fiveBit = le16(0x001F) + le16(0x03E0) + le16(0x7C00) + le16(0x7FFF) + le16(0xC210) + le16(0x0000);
    // The lowest five bits are blue, so 0x001F gives ff 00 00. In 0xC210 each channel is 16, and
    // 16 * 255 / 31 = 131.6 is cut to 131, or 0x83; repeating the high bits would give 0x84
    // instead.
    const Bytes opaque = Bytes("\xff\0\0", 3) + Bytes("\0\xff\0", 3) + Bytes("\0\0\xff", 3) + "\xff\xff\xff" +
                         "\x83\x83\x83" + Bytes(3, '\0');
    // Only 0xC210 has its top bit set, so it alone gets alpha ff. White, 0x7FFF, keeps its colour
    // with alpha 0.
    const Bytes withAlpha = Bytes("\xff\0\0\0", 4) + Bytes("\0\xff\0\0", 4) + Bytes("\0\0\xff\0", 4) + Bytes("\xff\xff\xff\0", 4) +
                            "\x83\x83\x83\xff" + Bytes(4, '\0');
    const auto withMap = [](Bytes file, int first) {
        file[3] = static_cast<char>(first);  // the first entry's index
        return file;
    };
    const auto withDescriptor = [](Bytes file, int descriptor) {
        // Replaces the whole descriptor byte: its low four bits count the alpha bits, and the bits
        // for row order are cleared.
        file[17] = static_cast<char>(descriptor);
        return file;
    };
    // A map of the six colours above, its first entry index 10; indices 10
    // to 15, then 9 and 16 (outside), in 8 or 16 bits.
    const Bytes map = fiveBit;
    const Bytes indices8 = "\x0a\x0b\x0c\x0d\x0e\x0f";
    Bytes indices16;
    for (int i = 10; i < 16; ++i) indices16 += le16(static_cast<unsigned>(i));
    // Patches a header made without a map (map present, six entries of 16 bits, first index 10)
    // and appends the map, then the indices, the order a TGA stores them in. The entry count and
    // first index are written as low bytes only, so both must stay below 256.
    const auto mapped = [&](int type, int depth, const Bytes& indices, int width) {
        Bytes file = withMap(tgaFile(type, depth, width, 1, ""), 10);
        file[1] = 1;
        file[5] = 6;  // six entries
        file[7] = 16;
        return file + map + indices;
    };
    // In the last case 9 lies just below the first entry and 16 just past the last, 15, so both
    // give black; 13 is the fourth entry, white. The run-length case splits the six pixels into
    // two rows of three.
    const struct {
        const char* name;
        Bytes file;
        Bytes expected;
        int format;
    } cases[] = {
        {"15-bit true colour", tgaFile(2, 15, 6, 1, fiveBit), opaque, 3},
        {"16-bit true colour, no alpha bit announced", tgaFile(2, 16, 6, 1, fiveBit), opaque, 3},
        {"16-bit true colour, one alpha bit", withDescriptor(tgaFile(2, 16, 6, 1, fiveBit), 1), withAlpha, 4},
        {"16-bit run-length", withDescriptor(tgaFile(10, 16, 3, 2, runLengthPixels(fiveBit, 2)), 1), withAlpha, 4},
        {"8-bit indices into 16-bit entries", mapped(1, 8, indices8, 6), opaque, 3},
        {"16-bit indices, one alpha bit", withDescriptor(mapped(1, 16, indices16, 6), 1), withAlpha, 4},
        {"run-length indices", mapped(9, 8, runLengthPixels(indices8, 1), 6), opaque, 3},
        {"indices outside the map", mapped(1, 8, "\x09\x10\x0d", 3), Bytes(6, '\0') + "\xff\xff\xff", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FromMemory m;
        m.bytes = c.file;
        readFromMemory(m, TgaKinds::All);
        ASSERT_TRUE(m.loaded) << m.why;
        EXPECT_EQ(m.image.format, c.format);
        EXPECT_EQ(contents(m), c.expected);
    }
}

// Every refusal says why.
TEST(TgaReader, RefusalsGiveTheirReason) {
    // Twelve bytes are enough for 2 x 2 pixels at every depth used with them below, so those
    // refusals are about the kind and not the length.
    const Bytes pixels(12, 'p');
    constexpr TgaKinds plain = TgaKinds::Plain, all = TgaKinds::All;
    // The numbers in the reasons follow from the files: 2 x 2 pixels of 3 bytes need 12, and 18 +
    // 5 makes 23. Nine 1-bit pixels fill two bytes, so two rows need 4, with 18 + 3 = 21 there.
    // The packet 0x81 repeats one pixel twice, half of the four needed. Cutting at 25 leaves 7 of
    // the map's 12 bytes.
    const struct {
        const char* name;
        Bytes file;
        TgaKinds kinds;
        const char* reason;
    } cases[] = {
        {"header cut short", Bytes(10, '\0'), plain, "shorter than the 18-byte TGA header"},
        {"pixels cut short", tgaFile(2, 24, 2, 2, Bytes(5, 'p')), plain,
         "shorter than its header announces: 12 bytes of pixels from byte 18, in a file of 23 bytes"},
        {"run-length, for the eight-argument tool", tgaFile(10, 24, 2, 2, runLengthPixels(pixels, 3)), plain,
         "a run-length TGA (image type 10), which qivconv does not read: save it uncompressed, or convert it with qivtool"},
        {"run-length data cut short", tgaFile(10, 24, 2, 2, "\x81" "abc"), all,
         "its run-length data ends before its last row"},
        {"colour-mapped, for the eight-argument tool", tgaFile(1, 8, 2, 2, pixels, 0, 4, 24), plain,
         "a colour-mapped TGA (image type 1), which qivconv does not read: save it as true-colour (24 or 32 bits) or "
         "grey (8 bits), or convert it with qivtool"},
        {"16-bit, for the eight-argument tool", tgaFile(2, 16, 2, 2, pixels), plain,
         "a true-colour TGA of 16 bits per pixel, which qivconv does not read: save it with 24 or 32 bits, or convert it "
         "with qivtool"},
        {"colour-mapped without a map", tgaFile(1, 8, 2, 2, pixels), all, "a colour-mapped TGA (image type 1) without a colour map"},
        {"run-length colour-mapped without a map", tgaFile(9, 8, 2, 2, pixels), all,
         "a colour-mapped TGA (image type 9) without a colour map"},
        {"map entries of 12 bits", tgaFile(1, 8, 2, 2, pixels, 0, 4, 12), all,
         "a colour-mapped TGA whose map entries are 12 bits, which is not read: only 8, 15, 16, 24 and 32 are"},
        {"indices of 24 bits", tgaFile(1, 24, 2, 2, pixels, 0, 4, 24), all,
         "a colour-mapped TGA of 24 bits per pixel, which is not read: only 8- and 16-bit indices are"},
        {"map cut short", tgaFile(1, 8, 2, 2, "", 0, 4, 24).substr(0, 25), all, "shorter than its colour map"},
        {"8-bit true colour", tgaFile(2, 8, 2, 2, pixels), all,
         "a true-colour TGA of 8 bits per pixel, which is not read: only 15, 16, 24 and 32 bits are"},
        {"16-bit grey with alpha, for the eight-argument tool", tgaFile(3, 16, 2, 2, pixels), plain,
         "a grey TGA of 16 bits per pixel, which qivconv does not read: save it as 8-bit grey (32 bits for alpha), or "
         "convert it with qivtool"},
        {"24-bit grey", tgaFile(3, 24, 2, 2, pixels), all, "a grey TGA of 24 bits per pixel, which is not read: only 1, 8 and 16 bits are"},
        {"run-length 1-bit grey", tgaFile(11, 1, 2, 2, "\x81\x80"), all,
         "a run-length grey TGA of 1 bit per pixel, which is not read: save it uncompressed"},
        {"1-bit rows cut short", tgaFile(3, 1, 9, 2, "abc"), all,
         "shorter than its header announces: 4 bytes of pixels from byte 18, in a file of 21 bytes"},
        {"no image", tgaFile(0, 0, 2, 2, pixels), all, "not a TGA picture (image type 0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FromMemory m;
        m.bytes = c.file;
        readFromMemory(m, c.kinds);
        EXPECT_FALSE(m.loaded);
        // The whole text is compared, so a reason reworded in the reader must be changed here as
        // well.
        EXPECT_EQ(m.why, c.reason);
    }
    SourceImage image;
    std::string why;
    EXPECT_FALSE(loadTga("/no/such/file.tga", image, &why));
    // Only the beginning is compared, because the rest may depend on the system; rfind from
    // position 0 matches nowhere but at the start.
    EXPECT_EQ(why.rfind("cannot be read: ", 0), 0u) << why;
}

}  // namespace
