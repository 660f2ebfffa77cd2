// Our own bitmap conversion against the platform's, on every BMP we have
// and on streams and masks made to probe the edges.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <filesystem>

#include "common/little_endian.h"
#include "fixtures.h"
#include "readers/dib_convert.h"
#include "platform/gdi_convert.h"
#include "readers/bmp_reader.h"

namespace {

// Takes ints so that values above 127 can stand in braces, where a char would be refused as
// narrowing.
Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

struct Sample {
    std::string name;
    Bytes file;
};

// Makes small pictures, each aimed at one edge: the planes field, run-length steps that overrun a
// row, the picture or the stream, and masks of unusual width or place. The name is what a failure
// reports.
std::vector<Sample> craftedSamples() {
    // Sixteen entries of four bytes, 64 in all, which is why the bits of the run-length samples
    // start at 40 + 64. Entry 3 is 48, 231, 3, 0.
    const Bytes palette = [] {
        Bytes p;
        for (int i = 0; i < 16; ++i) p += bytes({i * 16, 255 - i * 8, i, 0});
        return p;
    }();
    // The image size field is the true length of `stream`, so a stream that stops early does so by
    // its content and not by a false header.
    auto rle8 = [&](const char* name, int w, int h, const Bytes& stream) {
        return Sample{name, bmpFile(infoHeader(w, h, 8, 1, static_cast<std::uint32_t>(stream.size()), 16) + palette + stream, 40 + 64)};
    };
    auto rle4 = [&](const char* name, int w, int h, const Bytes& stream) {
        return Sample{name, bmpFile(infoHeader(w, h, 4, 2, static_cast<std::uint32_t>(stream.size()), 16) + palette + stream, 40 + 64)};
    };
    // Four pixels of two bytes fill a row of 8, which needs no padding. The values have no bits,
    // all bits, a mixture, and just the highest and lowest bit. The three masks follow the 40-byte
    // header, so the bits start at 52.
    auto fields16 = [&](const char* name, std::uint32_t r, std::uint32_t g, std::uint32_t b) {
        Bytes bits;
        for (unsigned v : {0x0000u, 0xFFFFu, 0x1234u, 0x8001u}) bits += le16(v);
        return Sample{name, bmpFile(infoHeader(4, 1, 16, 3) + le32(r) + le32(g) + le32(b) + bits, 52)};
    };
    // The same four patterns at 32 bits a pixel.
    auto fields32 = [&](const char* name, std::uint32_t r, std::uint32_t g, std::uint32_t b) {
        Bytes bits;
        for (std::uint32_t v : {0x00000000u, 0xFFFFFFFFu, 0x12345678u, 0x80000001u}) bits += le32(v);
        return Sample{name, bmpFile(infoHeader(4, 1, 32, 3) + le32(r) + le32(g) + le32(b) + bits, 52)};
    };
    // The planes field of a picture, which must be 1.
    auto planes = [&](const char* name, int count, Sample sample) {
        const Bytes field = le16(static_cast<unsigned>(count));
        // The field is at byte 12 of the info header, after the 14 bytes of the file header.
        // `sample` is a copy, so one base picture serves several counts.
        sample.file.replace(14 + 12, 2, field);
        sample.name = name;
        return sample;
    };
    // Base pictures for the planes cases have no name, since planes() gives them one. Two 24-bit
    // pixels take 6 bytes, padded to 8.
    const Sample rgb{"", bmpFile(infoHeader(2, 1, 24, 0) + bytes({1, 2, 3, 4, 5, 6, 0, 0}), 40)};
    const Sample indexed{"", bmpFile(infoHeader(2, 1, 8, 0, 0, 16) + palette + bytes({1, 2, 0, 0}), 40 + 64)};
    const Sample runs = rle8("", 4, 1, bytes({4, 1, 0, 1}));
    // Run-length bytes read as pairs of count and index, with 0 0 for an end of line, 0 1 for the
    // end, 0 2 for a move right and up, and 0 with 3 or more for a literal. In "rle8 run past the
    // row end" the pair 6 1 asks for six pixels in a row of four, and 2 2 then asks for two more
    // before the line ends.
    return {
        planes("24-bit, planes 0", 0, rgb),
        planes("24-bit, planes 2", 2, rgb),
        planes("8-bit, planes 0", 0, indexed),
        planes("8-bit, planes 1", 1, indexed),
        planes("8-bit, planes 2", 2, indexed),
        planes("rle8, planes 0", 0, runs),
        planes("rle8, planes 3", 3, runs),
        planes("rle4, planes 0", 0, rle4("", 2, 1, bytes({2, 0x12, 0, 1}))),
        planes("16-bit fields, planes 0", 0, fields16("", 0xF800, 0x07E0, 0x001F)),
        planes("32-bit, planes 0", 0, Sample{"", bmpFile(infoHeader(1, 1, 32, 0) + bytes({1, 2, 3, 4}), 40)}),
        planes("1-bit, planes 0", 0, Sample{"", bmpFile(infoHeader(1, 1, 1, 0, 0, 2) + bytes({1, 2, 3, 0, 4, 5, 6, 0}) + bytes({0x80, 0, 0, 0}), 48)}),
        rle8("rle8 runs and end of bitmap", 4, 2, bytes({2, 1, 2, 2, 0, 0, 4, 3, 0, 1})),
        rle8("rle8 run past the row end", 4, 2, bytes({6, 1, 2, 2, 0, 0, 1, 3, 0, 1})),
        rle8("rle8 literal past the row end", 3, 2, bytes({0, 4, 1, 2, 3, 4, 0, 0, 1, 5, 0, 1})),
        rle8("rle8 stream ends early", 4, 3, bytes({4, 1, 0, 0, 2, 2})),
        rle8("rle8 rows past the last", 2, 1, bytes({2, 1, 0, 0, 2, 2, 0, 0, 2, 3, 0, 1})),
        rle8("rle8 move past the last row", 2, 2, bytes({1, 1, 0, 2, 0, 5, 1, 2, 0, 1})),
        rle8("rle8 move past the row end", 3, 2, bytes({1, 1, 0, 2, 9, 0, 1, 2, 0, 0, 1, 3, 0, 1})),
        rle8("rle8 move up then run", 4, 3, bytes({0, 2, 1, 1, 2, 4, 0, 1})),
        rle8("rle8 literal cut by the end", 4, 1, bytes({1, 5, 0, 4, 1, 2})),
        rle8("rle8 move cut by the end", 4, 2, bytes({1, 5, 0, 2, 1})),
        rle8("rle8 odd byte at the end", 4, 1, bytes({2, 5, 0})),
        rle8("rle8 end of line on the last row", 2, 1, bytes({1, 1, 0, 0, 0, 1})),
        rle8("rle8 indices beyond the table", 4, 1, bytes({2, 200, 0, 2, 17, 3, 0, 1})),
        rle4("rle4 odd runs and literals", 7, 2, bytes({3, 0x12, 0, 3, 0x34, 0x50, 1, 0x77, 0, 0, 0, 5, 0x12, 0x34, 0x50, 0, 0, 1})),
        rle4("rle4 run past the row end", 3, 1, bytes({5, 0x12, 0, 1})),
        rle4("rle4 literal cut by the end", 6, 1, bytes({0, 6, 0x12})),
        rle4("rle4 stream ends early", 2, 2, bytes({2, 0x33})),
        fields16("16-bit 5-6-5", 0xF800, 0x07E0, 0x001F),
        fields16("16-bit 2-3-1", 0xC000, 0x3800, 0x0400),
        fields16("16-bit 3-10-3", 0xE000, 0x1FF8, 0x0007),
        fields16("16-bit 8-8-0", 0xFF00, 0x00FF, 0),
        fields16("16-bit zero masks", 0, 0, 0),
        fields16("16-bit overlapping masks", 0xFF00, 0x0FF0, 0x00FF),
        fields16("16-bit non-contiguous mask", 0xF00F, 0x0FF0, 0),
        fields16("16-bit masks past 16 bits", 0xF8000, 0x07E0, 0x001F),
        fields32("32-bit 8-8-8", 0xFF0000, 0xFF00, 0xFF),
        fields32("32-bit 10-10-10", 0x3FF00000, 0x000FFC00, 0x000003FF),
        fields32("32-bit 1-1-1", 0x4, 0x2, 0x1),
        fields32("32-bit 16-8-8", 0xFFFF0000, 0xFF00, 0xFF),
        fields32("32-bit zero mask", 0xFF0000, 0xFF00, 0),
    };
}

// Puts each sample through both conversions from the same description and bits, and compares first
// whether they succeed and then the rows byte for byte.
TEST(GdiDifferential, OurConversionGivesThePlatformsRows) {
    std::vector<Sample> samples = craftedSamples();
    for (const char* folder : {"bmpsuite/g", "bmpsuite/b", "bmpsuite/q", "bmp"}) {
        for (const auto& entry : std::filesystem::directory_iterator(std::string(QIVCONV_FIXTURES) + "/" + folder))
            if (entry.path().extension() == ".bmp")
                samples.push_back({entry.path().filename().string(), readFile(entry.path())});
    }
    std::size_t compared = 0;
    for (const Sample& sample : samples) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(sample.file.data());
        DibSource source;
        // What describeDib refuses does not reach either conversion, so there is nothing to
        // compare.
        if (describeDib(data, sample.file.size(), sample.file.size(), source) != DibStatus::Ok) continue;
        // Points into the description held by `source`, so the change to the image size below
        // leaves the sample's file as it was.
        std::uint8_t* d = source.description.data();
        const std::int32_t width = readLe32s(d + 4);
        const std::int32_t height = readLe32s(d + 8);
        const std::uint32_t compression = static_cast<std::uint32_t>(readLe32s(d + 16));
        const std::uint32_t bitCount = readLe16(d + 14);
        // The bounds keep the buffers and the products below within reason for headers that claim
        // huge sizes.
        if (width <= 0 || height == 0 || width > 100000 || height > 100000 || height < -100000) continue;
        const std::size_t rows = static_cast<std::size_t>(dibRows(height));
        const std::size_t available = sample.file.size() - source.bitsOffset;
        // The reader hands over only bits that the file holds, and never a
        // longer run-length stream than it holds.
        if (isRunLength(compression)) {
            // A header that claims 1000 bytes where the file holds 600 is set to 600, since the
            // platform is given no other length for the stream.
            if (static_cast<std::uint32_t>(readLe32s(d + 20)) > available) {
                const Bytes size = le32(static_cast<std::uint32_t>(available));
                std::copy(size.begin(), size.end(), d + 20);
            }
        } else if (dibStoredRowBytes(bitCount, static_cast<std::uint64_t>(width)) * rows > available) {
            continue;
        }

        std::vector<std::uint8_t> theirs;
        const GdiResult platform = convertWithPlatform(d, data + source.bitsOffset, theirs);

        // The same padding as the platform's rows, because whole buffers are compared. Width 3
        // gives 9 bytes, padded to 12, and the three extra bytes start as zeros.
        const std::size_t stride = (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3};
        std::vector<std::uint8_t> ours(stride * rows, 0);
        // The last value leaves red out of first place, the platform's blue, green, red order.
        DibTarget target{ours.data(), static_cast<std::ptrdiff_t>(stride), false};
        const bool converted = convertDibBits(d, source.description.size(), data + source.bitsOffset, available, target);

        // A refusal has to be shared too: a picture that only one side converts is a failure.
        EXPECT_EQ(converted, platform == GdiResult::Converted) << sample.name;
        if (converted && platform == GdiResult::Converted) {
            ++compared;
            if (ours != theirs) {
                std::string first;
                // Only the first differing byte is named, to keep the message short. Dividing it
                // by `stride` gives the row.
                for (std::size_t i = 0; i < ours.size(); ++i) {
                    if (ours[i] != theirs[i]) {
                        first = "byte " + std::to_string(i) + ": ours " + std::to_string(ours[i]) + ", platform " +
                                std::to_string(theirs[i]);
                        break;
                    }
                }
                // Does not end the test, so one run reports each sample that differs.
                ADD_FAILURE() << sample.name << ": rows differ at " << first;
            }
        }
    }
    // Pictures that both sides refuse are not counted, so this shows that enough rows were really
    // compared.
    EXPECT_GT(compared, 60u);
}

}  // namespace

#endif
