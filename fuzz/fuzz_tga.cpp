// The TGA reader on any file: as the eight-argument tool reads (plain
// pictures only) and as qivtool reads (run-length, colour-mapped and
// 15/16-bit pictures too).
#include <cstring>

#include "fuzz_common.h"
#include "readers/tga_header.h"
#include "readers/tga_reader.h"
#include "../tests/all_rows.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = scratchPath("in.tga");
    if (!writeScratch(path, data, size)) return 0;
    TgaHeader header;
    const bool hasHeader = parseTgaHeader(data, size, header);
    for (TgaKinds kinds : {TgaKinds::Plain, TgaKinds::All}) {
        SourceImage image;
        std::string why;
        if (!loadTga(path.c_str(), image, &why, kinds)) {
            if (why.empty()) __builtin_trap();  // every refusal says why
            continue;
        }
        if (!hasHeader) __builtin_trap();
        const std::uint64_t rowBytes =
            static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.format);
        const std::uint64_t rows = static_cast<std::uint64_t>(image.height);
        const std::uint64_t expected = rowBytes * rows;
        const std::string pixels = allRows(image.rows, rowBytes, rows, "");
        if (pixels.size() != expected) __builtin_trap();
        const bool asStored = tgaLayout(header).pixels == TgaPixels::AsStored;
        if (kinds == TgaKinds::Plain && (tgaIsRunLength(header) || !asStored)) __builtin_trap();
        if (tgaIsRunLength(header) || !asStored) {
            // Any band, started from the row index, is the same as the whole.
            if (rows > 0 && rowBytes > 0) {
                const std::uint64_t first = data[size - 1] % rows;
                const std::uint64_t count = rows - first;
                std::string band(static_cast<std::size_t>(count * rowBytes), '\0');
                if (!image.rows.readRows(image.rows.state.get(), first, count,
                                         reinterpret_cast<std::uint8_t*>(band.data())) ||
                    band != pixels.substr(static_cast<std::size_t>(first * rowBytes)))
                    __builtin_trap();
            }
            continue;
        }
        // Every byte the writer will read must be there and come from the file.
        const std::uint64_t offset = tgaPixelOffset(header);
        if (offset + expected > size) __builtin_trap();
        if (expected > 0 && std::memcmp(pixels.data(), data + offset, expected) != 0) __builtin_trap();
    }
    return 0;
}
