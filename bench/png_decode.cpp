// Decodes a PNG with the tool's own reader and throws the rows away: the
// floor for converting a PNG (what the tool does beyond this is taking the
// rows into the result and writing it).
//   png_decode FILE
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "readers/png_reader.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    auto file = std::make_unique<ByteSource>();
    SourceImage image;
    std::string why;
    if (!openByteSource(*file, argv[1], &why) || !readPng(std::move(file), image, &why)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], why.c_str());
        return 1;
    }
    const std::size_t rowBytes = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.format);
    const std::size_t bandRows = std::max<std::size_t>(1, (256u << 10) / rowBytes);
    std::vector<std::uint8_t> band(bandRows * rowBytes);
    unsigned sum = 0;
    for (std::size_t row = 0; row < static_cast<std::size_t>(image.height); row += bandRows) {
        const std::size_t count = std::min(bandRows, static_cast<std::size_t>(image.height) - row);
        const std::uint8_t* rows = fetchRows(image.rows, row, count, rowBytes, band.data());
        if (!rows) return 1;
        sum += rows[0];
    }
    return sum == 0xFFFFFFFFu;  // keeps the reads from being optimised away
}
