// The writer reads its sources a band of rows at a time while it writes: a
// source file that shrinks after it was loaded is a failed write, and the
// earlier result stays. (On Windows the sources are mapped, and a mapped
// file cannot be cut short.)
#ifndef _WIN32

#include "convert/qiv_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "convert/source_loading.h"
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
