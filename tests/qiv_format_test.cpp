/*
 * Checks how picture and mask pixels are merged into four-byte result pixels, and how the numeric
 * fields of the 16-byte QIV header are laid out. Hand-written two-pixel cases fix the meaning of
 * each format pair; a sweep over span lengths then compares `interleavePixels` with a plain
 * per-pixel calculation, once for each vector level the processor reaches. The level limit is
 * state shared by the whole process, so code that lowers it sets it back to 2 afterwards.
 */
#include "convert/qiv_format.h"

#include "common/cpu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Pixels = std::basic_string<std::uint8_t>;

struct InterleaveCase {
    int pictureFormat;
    Pixels picture;  // two pixels
    int maskFormat;  // 0: no mask
    Pixels mask;     // two pixels
    Pixels expected;
};

TEST(QivFormat, InterleavesEveryPictureAndMaskFormat) {
    const Pixels grey = {0x10, 0x20};
    const Pixels rgb = {1, 2, 3, 4, 5, 6};
    // The alphas 9 and 8 differ from 255 and from the mask bytes, so the result shows which source
    // its alpha came from.
    const Pixels rgba = {1, 2, 3, 9, 4, 5, 6, 8};
    const Pixels mask1 = {0xA0, 0xB0};
    // Only the first byte of a mask pixel becomes alpha; a 7 in the result would mean a wrong byte
    // or stride.
    const Pixels mask3 = {0xA0, 7, 7, 0xB0, 7, 7};
    const Pixels mask4 = {0xA0, 7, 7, 7, 0xB0, 7, 7, 7};
    const InterleaveCase cases[] = {
        {1, grey, 0, {}, {0x10, 0x10, 0x10, 255, 0x20, 0x20, 0x20, 255}},
        {3, rgb, 0, {}, {1, 2, 3, 255, 4, 5, 6, 255}},
        {4, rgba, 0, {}, {1, 2, 3, 9, 4, 5, 6, 8}},
        {1, grey, 1, mask1, {0x10, 0x10, 0x10, 0xA0, 0x20, 0x20, 0x20, 0xB0}},
        {1, grey, 3, mask3, {0x10, 0x10, 0x10, 0xA0, 0x20, 0x20, 0x20, 0xB0}},
        {1, grey, 4, mask4, {0x10, 0x10, 0x10, 0xA0, 0x20, 0x20, 0x20, 0xB0}},
        {3, rgb, 1, mask1, {1, 2, 3, 0xA0, 4, 5, 6, 0xB0}},
        {3, rgb, 3, mask3, {1, 2, 3, 0xA0, 4, 5, 6, 0xB0}},
        {3, rgb, 4, mask4, {1, 2, 3, 0xA0, 4, 5, 6, 0xB0}},
        {4, rgba, 1, mask1, {1, 2, 3, 0xA0, 4, 5, 6, 0xB0}},
        {4, rgba, 3, mask3, {1, 2, 3, 0xA0, 4, 5, 6, 0xB0}},
        {4, rgba, 4, mask4, {1, 2, 3, 0xA0, 4, 5, 6, 0xB0}},
    };
    for (const InterleaveCase& c : cases) {
        Pixels out(8, 0xEE);
        interleavePixels(out.data(), c.picture.data(), c.pictureFormat, c.maskFormat ? c.mask.data() : nullptr,
                         c.maskFormat, 0, 2);
        EXPECT_EQ(out, c.expected) << "picture " << c.pictureFormat << ", mask " << c.maskFormat;

        // Starting at the second pixel takes the second pixel of both.
        Pixels one(4, 0xEE);
        // The start index moves only the sources: the second pixel is written at the beginning of
        // `one`.
        interleavePixels(one.data(), c.picture.data(), c.pictureFormat, c.maskFormat ? c.mask.data() : nullptr,
                         c.maskFormat, 1, 1);
        EXPECT_EQ(one, c.expected.substr(4)) << "picture " << c.pictureFormat << ", mask " << c.maskFormat;
    }
}

// Each loop the processor has (portable, SSSE3, AVX2) runs whole, not only
// on the ends of spans that a wider one leaves.
std::vector<int> vectorLevels() {
#ifdef QIVCONV_X86
    std::vector<int> levels;
    for (int level = 0; level <= 2; ++level) {
        vectorLevelLimit() = level;
        // A level counts only if it is reported back exactly as asked, so one the processor lacks
        // is left out instead of running a lower loop twice.
        if (vectorLevel() == level) levels.push_back(level);
    }
    vectorLevelLimit() = 2;
    return levels;
#else
    return {0};
#endif
}

TEST(QivFormat, SpansOfEveryLengthMatchPixelByPixel) {
    // Lengths around every vector width and loop remainder, and a long one.
    // Each span is taken from inside larger buffers, at odd offsets.
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 40; ++n) lengths.push_back(n);
    lengths.push_back(1003);
    for (int level : vectorLevels()) {
#ifdef QIVCONV_X86
    vectorLevelLimit() = level;
#endif
    SCOPED_TRACE("vector level " + std::to_string(level));
    for (int pf : {1, 3, 4}) {
        for (int mf : {0, 1, 3, 4}) {
            for (std::size_t n : lengths) {
                const std::size_t first = 3;
                // The mask has room for its widest format, four bytes a pixel, and narrower ones
                // use just the front of it.
                Pixels picture((first + n) * static_cast<std::size_t>(pf), 0), mask((first + n) * 4, 0);
                // Neighbouring bytes differ, so a shifted read shows: with three-byte pixels,
                // pixel 3 starts at byte 9 and holds 64, 71, 78.
                for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(i * 7 + 1);
                for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = static_cast<std::uint8_t>(i * 13 + 5);
                // Four extra bytes act as a guard behind the span; for length 0 they are the whole
                // buffer.
                Pixels out(n * 4 + 4, 0xEE);
                interleavePixels(out.data(), picture.data(), pf, mf ? mask.data() : nullptr, mf, first, n);
                for (std::size_t i = 0; i < n; ++i) {
                    const std::uint8_t* src = picture.data() + (first + i) * static_cast<std::size_t>(pf);
                    // A mask overrides the picture's own alpha, and without either the pixel is
                    // opaque. For mask format 3 and i = 1, the byte is mask[12], which is 161.
                    const std::uint8_t alpha = mf ? mask[(first + i) * static_cast<std::size_t>(mf)] : pf == 4 ? src[3] : 255;
                    const Pixels expected = pf == 1 ? Pixels{src[0], src[0], src[0], alpha}
                                                    : Pixels{src[0], src[1], src[2], alpha};
                    ASSERT_EQ(out.substr(4 * i, 4), expected) << "picture " << pf << ", mask " << mf << ", length " << n
                                                              << ", pixel " << i;
                }
                EXPECT_EQ(out.substr(n * 4), Pixels(4, 0xEE)) << "nothing written past the span";
            }
        }
    }
    }
#ifdef QIVCONV_X86
    vectorLevelLimit() = 2;
#endif
}

TEST(QivFormat, HeaderFields) {
    struct HeaderCase {
        std::int32_t width, height;
        Pixels fields;  // bytes 3 to 15
    };
    // Little-endian: pixel byte count, width, height, then a zero byte. 64 x 64 x 4 is 16384, or
    // 0x4000, stored as 0, 0x40, 0, 0; 65535 x 65535 x 4 is 0x3FFF80004, which keeps 0xFFF80004.
    const HeaderCase cases[] = {
        {1, 1, {4, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}},
        {0, 5, {0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0}},
        {64, 64, {0, 0x40, 0, 0, 64, 0, 0, 0, 64, 0, 0, 0, 0}},
        // The byte count keeps the low 32 bits of the product.
        {65535, 65535, {0x04, 0x00, 0xF8, 0xFF, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0, 0}},
    };
    for (const HeaderCase& c : cases) {
        Pixels header(16, 0xEE);
        encodeQivHeaderFields(header.data(), c.width, c.height);
        EXPECT_EQ(header.substr(3), c.fields) << c.width << " x " << c.height;
        // The first three bytes are not this function's to write, so they must keep their filler.
        EXPECT_EQ(header.substr(0, 3), Pixels(3, 0xEE));
    }
}

}  // namespace
