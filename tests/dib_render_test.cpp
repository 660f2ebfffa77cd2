// The platform's way of rendering bitmap rows (bands of bits in memory, a
// section used again, a last band of its own, rows turned over, channels
// swapped) run on any platform through a stand-in for the platform's
// conversion, against our own way.
#include "readers/dib_render.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/little_endian.h"
#include "fixtures.h"
#include "platform/gdi_convert.h"
#include "readers/bmp_reader.h"
#include "readers/dib_convert.h"

namespace {

// A section as the platform makes one, filled by our own conversion.
bool standInAgain(GdiSection& section, const std::uint8_t* description, const std::uint8_t* bits, std::uint32_t lines) {
    // Offsets count from the start of the info header: 4 width, 8 height, 14 bits per pixel, 16
    // compression, 20 image size and 32 colour count.
    const std::uint32_t compression = readLe32(description + 16);
    // The description is the header, then three 4-byte masks for the bit-fields compression, then
    // 4 bytes for each colour counted at offset 32. With 256 colours and no masks the last two
    // parts add 0 + 1024 bytes. A count of zero adds no table, so the field has to hold the real
    // number of entries.
    const std::size_t descriptionSize =
        kInfoHeaderSize + (compression == kCompressionBitFields ? 12 : 0) + 4 * std::size_t{readLe32(description + 32)};
    const bool runLength = isRunLength(compression);
    // A run-length stream has no length that follows from the picture's size, so its length comes
    // from the header. Other bits take the stored row size times the lines asked for, which is how
    // a band shorter than the picture gets the right size.
    const std::uint64_t bitsSize =
        runLength ? readLe32(description + 20)
                  : dibStoredRowBytes(readLe16(description + 14), static_cast<std::uint64_t>(readLe32s(description + 4))) * lines;
    DibTarget target;
    target.data = section.memory.data();
    target.rowStride = static_cast<std::ptrdiff_t>(section.stride);
    return convertDibBits(description, descriptionSize, bits, static_cast<std::size_t>(bitsSize), target);
}

// Makes the section's memory for `height` rows, then leaves the filling to standInAgain, so the
// first band and later ones go through the same conversion.
GdiResult standIn(GdiSection& section, const std::uint8_t* description, const std::uint8_t* bits, std::int32_t width,
                  std::int32_t height) {
    // Rows are padded to a multiple of four bytes: width 5 gives 15 bytes, and (15 + 3) & ~3 = 16,
    // while width 4 gives 12 and stays 12.
    section.stride = (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3};
    // A negative height marks rows stored top first, and only its size matters here. It is widened
    // before the sign is turned, since the lowest 32-bit value has no positive counterpart in 32
    // bits.
    const std::uint32_t rows = static_cast<std::uint32_t>(height < 0 ? -static_cast<std::int64_t>(height) : height);
    // Zeroing matters for run-length bits: pixels that a stream skips are not written by it.
    section.memory.assign(section.stride * rows, 0);
    // Taken after the assign, which may move the memory.
    section.bits = section.memory.data();
    return standInAgain(section, description, bits, rows) ? GdiResult::Converted : GdiResult::Failed;
}

struct Rendered {
    // Starts as an error, so that each early return of render() reads as a refusal without setting
    // anything.
    DibStatus status = DibStatus::ConversionError;
    RowSource rows;
    std::int32_t width = 0;
    std::uint64_t height = 0;
};

// Describes the file and makes a row source by one of the two ways. Both ways get the same checks
// first, so a difference in status comes from the rendering itself.
Rendered render(const Bytes& file, bool platform) {
    Rendered r;
    DibSource source;
    const auto* data = reinterpret_cast<const std::uint8_t*>(file.data());
    if (describeDib(data, file.size(), file.size(), source) != DibStatus::Ok || source.width <= 0 || source.height == 0)
        return r;
    // As the reader does: uncompressed bits must all be there.
    const bool runLength = isRunLength(source.compression);
    // Run-length bits are let through unchecked, because a stream may end early and still be a
    // picture.
    if (!runLength && !dibHoldsRows(source.bitCount, static_cast<std::uint64_t>(source.width), dibRows(source.height),
                                    file.size() - source.bitsOffset))
        return r;
    r.width = source.width;
    r.height = dibRows(source.height);
    // The file stays as long as the rows, as a mapped file does.
    auto bytes = std::make_unique<ByteSource>();
    useMemory(*bytes, data, file.size(), true);
    r.status = platform ? renderWithPlatform(source, bytes, r.rows) : renderOwn(source, bytes, r.rows);
    return r;
}

// Every row, read in bands of `band` rows (the last one shorter).
Bytes rowsInBands(const Rendered& r, std::uint64_t band) {
    // Rows are handed out without padding, three bytes a pixel, unlike the rows in a section.
    const std::size_t rowBytes = static_cast<std::size_t>(r.width) * 3;
    Bytes all;
    std::vector<std::uint8_t> buffer(rowBytes * band);
    // `band` must be at least 1 or the loop would not advance. With 10 rows and bands of 7 it asks
    // for rows 0 to 6, then 7 to 9.
    for (std::uint64_t first = 0; first < r.height; first += band) {
        const std::uint64_t count = std::min(band, r.height - first);
        // The rows are read through the returned pointer, not from `buffer`, which is only offered
        // as room for them.
        const std::uint8_t* got = fetchRows(r.rows, first, count, rowBytes, buffer.data());
        if (!got) return "<unreadable>";
        all.append(reinterpret_cast<const char*>(got), static_cast<std::size_t>(count * rowBytes));
    }
    return all;
}

TEST(DibRender, PlatformWayGivesOurOwnWaysRows) {
    // The platform's conversion is reached through two global function pointers. They are kept
    // here so that the lines after the loop can put them back.
    GdiResult (*const realConvert)(GdiSection&, const std::uint8_t*, const std::uint8_t*, std::int32_t, std::int32_t) =
        gdiConvert;
    bool (*const realAgain)(GdiSection&, const std::uint8_t*, const std::uint8_t*, std::uint32_t) = gdiConvertAgain;
    gdiConvert = standIn;
    gdiConvertAgain = standInAgain;
    std::size_t compared = 0;
    for (const char* folder : {"/bmpsuite/g", "/bmpsuite/q", "/bmpsuite/b", "/bmp"}) {
        for (const auto& entry : std::filesystem::directory_iterator(std::string(QIVCONV_FIXTURES) + folder)) {
            SCOPED_TRACE(entry.path().string());
            const Bytes file = readFile(entry.path());
            Rendered own = render(file, false);
            // Our own way decides which files count: one it refuses is passed over, one it accepts
            // must be accepted by the platform's way too.
            if (own.status != DibStatus::Ok) continue;
            Rendered platform = render(file, true);
            ASSERT_EQ(platform.status, DibStatus::Ok);
            const Bytes expected = rowsInBands(own, own.height);
            // Single rows, bands that seldom divide the height evenly, and the whole picture at
            // once must all give the same bytes.
            for (std::uint64_t band : {std::uint64_t{1}, std::uint64_t{7}, own.height}) {
                EXPECT_EQ(rowsInBands(platform, band), expected) << "bands of " << band;
            }
            ++compared;
        }
    }
    gdiConvert = realConvert;
    gdiConvertAgain = realAgain;
    // Without this the test would pass on folders where nothing could be compared.
    EXPECT_GT(compared, 50u);
}

}  // namespace

namespace {

// A long run-length stream of every kind of step (runs, literals, ends of
// lines, moves), cut short inside a literal, decoded a row at a time: in
// order, in bands, and backwards (through the scratch file), each gives
// the rows the whole stream's conversion gives.
TEST(DibRender, RunLengthRowsInAnyOrderGiveTheWholeConversion) {
    for (const bool four : {false, true}) {
        SCOPED_TRACE(four ? "RLE4" : "RLE8");
        // A fixed seed, set anew for each format, gives the same stream on each run, so a failure
        // can be repeated.
        std::uint32_t seed = 12345;
        const auto next = [&seed](std::uint32_t range) {
            seed = seed * 1103515245u + 12345u;
            // The upper half is used because the low bits of such a generator repeat after few
            // steps.
            return (seed >> 16) % range;
        };
        const std::int32_t width = 700, height = 2000;
        Bytes stream;
        while (stream.size() < 300000) {
            // Of ten values, five give a run, three a literal, one an end of line and one a move.
            // No step is an end of bitmap, so the stream goes on to its cut.
            const std::uint32_t kind = next(10);
            if (kind < 5) {
                // A run's count is 1 to 255, as a zero would announce an escape instead.
                stream += Bytes{static_cast<char>(1 + next(255)), static_cast<char>(next(256))};
            } else if (kind < 8) {
                // After a zero byte, 0, 1 and 2 mean end of line, end of bitmap and move, so a
                // literal has at least 3 pixels.
                const std::uint32_t n = 3 + next(253);
                const std::uint32_t bytes = four ? (n + 1) / 2 : n;
                stream += Bytes{'\0', static_cast<char>(n)};
                // Literals are padded to an even number of bytes. Five pixels take 5 bytes in
                // RLE8, padded to 6, and 3 bytes in RLE4, padded to 4.
                for (std::uint32_t i = 0; i < (bytes + 1) / 2 * 2; ++i) stream += static_cast<char>(next(256));
            } else if (kind == 8) {
                stream += Bytes(2, '\0');
            } else {
                stream += Bytes{'\0', '\2', static_cast<char>(next(40)), static_cast<char>(next(3))};
            }
        }
        stream += Bytes{'\0', '\x40', 'a', 'b'};  // a literal the stream does not hold
        Bytes palette;
        // The first byte is the index itself, so no two entries are alike and a wrong index shows
        // as a wrong colour. Entry 3 is 3, 252, 21.
        for (int i = 0; i < 256; ++i) palette += Bytes{static_cast<char>(i), static_cast<char>(255 - i), static_cast<char>(i * 7), '\0'};
        const int depth = four ? 4 : 8;
        const int entries = four ? 16 : 256;
        const Bytes file = bmpFile(infoHeader(width, height, depth, four ? 2 : 1, static_cast<std::uint32_t>(stream.size()), entries) +
                                       palette.substr(0, 4 * entries) + stream,
                                   40 + 4 * entries);

        DibSource source;
        const auto* data = reinterpret_cast<const std::uint8_t*>(file.data());
        ASSERT_EQ(describeDib(data, file.size(), file.size(), source), DibStatus::Ok);
        // 700 pixels make 2100 bytes, already a multiple of four.
        const std::size_t rowBytes = width * 3;
        Bytes whole(rowBytes * height, '\0');
        DibTarget target;
        target.data = reinterpret_cast<std::uint8_t*>(whole.data());
        target.rowStride = static_cast<std::ptrdiff_t>(rowBytes);
        target.redFirst = true;
        ASSERT_TRUE(convertDibBits(source.description.data(), source.description.size(), data + source.bitsOffset,
                                   stream.size(), target));
        // Two blank pictures would agree as well, so the reference must hold something.
        ASSERT_NE(whole, Bytes(whole.size(), '\0'));

        // Where two sets of rows first differ, as a row and a column.
        const auto firstDifference = [rowBytes](const Bytes& a, const Bytes& b) -> std::string {
            // The sizes come first, since mismatch() with one end would read past a shorter `b`.
            if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
            const auto at = std::mismatch(a.begin(), a.end(), b.begin()).first - a.begin();
            if (at == static_cast<std::ptrdiff_t>(a.size())) return "none";
            // With 2100 bytes a row, byte 4205 is row 2, byte 5 of it, and so pixel 1.
            return "row " + std::to_string(at / rowBytes) + ", pixel " + std::to_string(at % rowBytes / 3);
        };
        const Rendered inOrder = render(file, false);
        ASSERT_EQ(inOrder.status, DibStatus::Ok);
        EXPECT_EQ(firstDifference(rowsInBands(inOrder, 7), whole), "none");
        // A new source, so that the first request is for the last rows with none read before.
        const Rendered backwards = render(file, false);
        std::vector<std::uint8_t> band(rowBytes * 13);
        // The first band is rows 1987 to 1999. After 153 bands of 13 there are 11 rows left, and
        // `count` shrinks to match, so `end` lands on zero and does not wrap.
        for (std::uint64_t end = height; end > 0;) {
            const std::uint64_t count = std::min<std::uint64_t>(13, end);
            const std::uint8_t* got = fetchRows(backwards.rows, end - count, count, rowBytes, band.data());
            ASSERT_NE(got, nullptr);
            ASSERT_EQ(firstDifference(Bytes(reinterpret_cast<const char*>(got), count * rowBytes),
                                      whole.substr((end - count) * rowBytes, count * rowBytes)),
                      "none")
                << "rows from " << end - count;
            end -= count;
        }
    }
}

}  // namespace
