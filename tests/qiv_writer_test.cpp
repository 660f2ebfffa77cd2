// The writer reads its sources a band of rows at a time while it writes: a
// source file that shrinks after it was loaded is a failed write, and the
// earlier result stays. (On Windows the sources are mapped, and a mapped
// file cannot be cut short.)
#ifndef _WIN32

#include "convert/qiv_writer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "qivconv/source_loading.h"
#include "fixtures.h"

namespace fs = std::filesystem;

namespace {

// Runs `body` with a report that goes to a scratch file, and returns what it printed.
template <typename Body>
std::string reported(const ScratchDir& dir, Body body) {
    std::FILE* out = std::fopen((dir / "report.txt").c_str(), "wb");
    Report report{out};
    body(report);
    std::fclose(out);
    return readFile(dir.path / "report.txt");
}

// The result of a picture, by hand: colour bytes and the mask's first byte
// (or 255), the last delivered row first.
Bytes expectedQiv(int w, int h, const Bytes& rows, int format, const Bytes& maskRows) {
    Bytes pixels;
    for (int y = h - 1; y >= 0; --y) {
        for (int x = 0; x < w; ++x) {
            const std::size_t k = static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
            pixels += rows.substr(k * static_cast<std::size_t>(format), 3);
            pixels += maskRows.empty() ? '\xff' : maskRows[k];
        }
    }
    return qivFile(w, h, pixels);
}

Bytes noise(std::size_t size, unsigned seed) {
    Bytes out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        out[i] = static_cast<char>(seed >> 16);
    }
    return out;
}

// Large pictures go in many bands, each written at its place: to a file in
// the order the source stores its rows, to a pipe from the start. Widths
// that leave band edges in the middle of the file's pages, and rows wider
// than a band's result, which go out in pieces.
TEST(QivWriter, ManyBandsInEveryOrder) {
    for (const auto& [w, h] : {std::pair{1001, 1203}, std::pair{40001, 5}}) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        const Bytes rgb = noise(static_cast<std::size_t>(w) * h * 3, 1);
        const Bytes grey = noise(static_cast<std::size_t>(w) * h, 2);
        const Bytes expected = expectedQiv(w, h, rgb, 3, grey);
        // The BMP stores the same picture: rows padded, red and blue the other
        // way round, bottom-up or top-down.
        auto bmp = [&](bool topDown) {
            Bytes bits;
            for (int i = 0; i < h; ++i) {
                const int y = topDown ? h - 1 - i : i;
                for (int x = 0; x < w; ++x) {
                    const std::size_t k = (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 3;
                    bits += rgb[k + 2];
                    bits += rgb[k + 1];
                    bits += rgb[k];
                }
                bits += Bytes(static_cast<std::size_t>((4 - (w * 3) % 4) % 4), '\0');
            }
            return bmpFile(infoHeader(w, topDown ? -h : h, 24, 0) + bits, 40);
        };
        const struct {
            const char* name;
            const char* type;
            Bytes picture;
            bool toPipe;
        } cases[] = {
            {"TGA to a file", "TGA", tgaFile(2, 24, w, h, rgb), false},
            {"TGA to a pipe", "TGA", tgaFile(2, 24, w, h, rgb), true},
            {"bottom-up BMP to a file", "BMP", bmp(false), false},
            {"top-down BMP to a file", "BMP", bmp(true), false},
            {"top-down BMP to a pipe", "BMP", bmp(true), true},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            ScratchDir dir;
            writeFile(dir.path / "picture", c.picture);
            writeFile(dir.path / "mask", tgaFile(3, 8, w, h, grey));
            SourceImage picture, mask;
            reported(dir, [&](Report& report) {
                loadSource(c.type, (dir / "picture").c_str(), "| Image: ", picture, report);
                loadSource("TGA", (dir / "mask").c_str(), "| Mask: ", mask, report);
            });
            const std::string out = dir / "out.qiv";
            if (c.toPipe) {
                ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
            }
            Bytes piped;
            std::thread reader;
            if (c.toPipe) reader = std::thread([&] { piped = readFile(out); });
            bool written = false;
            reported(dir, [&](Report& report) { written = writeQivFile(picture, &mask, 0, out.c_str(), report); });
            if (reader.joinable()) reader.join();
            EXPECT_TRUE(written);
            const Bytes got = c.toPipe ? piped : readFile(out);
            ASSERT_EQ(got.size(), expected.size());
            EXPECT_TRUE(got == expected) << "first difference at byte "
                                         << std::mismatch(got.begin(), got.end(), expected.begin()).first - got.begin();
        }
    }
}

TEST(QivWriter, SourceThatShrinksAfterLoadingIsAFailedWrite) {
    // Large enough for several bands; rows from the end are read first, so
    // the cut reaches the first band read.
    const int w = 700, h = 900;
    const Bytes grey(static_cast<std::size_t>(w) * h, 'g');
    const Bytes rgb(static_cast<std::size_t>(w) * h * 3, 'c');
    const Bytes bmpRows = [&] {
        Bytes rows;
        for (int y = 0; y < h; ++y) rows += Bytes(static_cast<std::size_t>(w) * 3, 'b');  // 2100: a multiple of 4
        return rows;
    }();
    const struct {
        const char* name;
        const char* pictureType;
        Bytes picture;
        Bytes mask;  // empty: no mask
        const char* cut;  // which file shrinks
    } cases[] = {
        {"TGA picture", "TGA", tgaFile(2, 24, w, h, rgb), "", "picture"},
        {"TGA mask", "TGA", tgaFile(2, 24, w, h, rgb), tgaFile(3, 8, w, h, grey), "mask"},
        {"BMP picture", "BMP", bmpFile(infoHeader(w, h, 24, 0) + bmpRows, 40), "", "picture"},
        {"BMP picture cut by a byte", "BMP", bmpFile(infoHeader(w, h, 24, 0) + bmpRows, 40), "", "picture-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        writeFile(dir.path / "picture", c.picture);
        if (!c.mask.empty()) writeFile(dir.path / "mask", c.mask);
        writeFile(dir.path / "out.qiv", "earlier");

        SourceImage picture, mask;
        const std::string loading = reported(dir, [&](Report& report) {
            loadSource(c.pictureType, (dir / "picture").c_str(), "| Image: ", picture, report);
            if (!c.mask.empty()) loadSource("TGA", (dir / "mask").c_str(), "| Mask: ", mask, report);
        });
        ASSERT_EQ(loading.find("not loaded"), std::string::npos) << loading;

        const bool byOne = std::string(c.cut) == "picture-1";
        const fs::path cut = dir.path / (byOne ? "picture" : c.cut);
        fs::resize_file(cut, byOne ? fs::file_size(cut) - 1 : fs::file_size(cut) / 2);

        bool written = true;
        const std::string writing = reported(dir, [&](Report& report) {
            written = writeQivFile(picture, c.mask.empty() ? nullptr : &mask, 0, (dir / "out.qiv").c_str(), report);
        });
        EXPECT_FALSE(written);
        EXPECT_EQ(writing, "| Convert...\n-| Width: 700; Height: 900;\n| ERROR: Cannot write file!\n");
        EXPECT_EQ(readFile(dir.path / "out.qiv"), "earlier");
        std::size_t entries = 0;
        for (const auto& entry : fs::directory_iterator(dir.path)) entries += entry.is_regular_file();
        EXPECT_EQ(entries, c.mask.empty() ? 3u : 4u) << "no temporary file is left";
    }
}

}  // namespace

#endif
