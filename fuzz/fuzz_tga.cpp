// The TGA reader on any file.
#include <cstring>

#include "fuzz_common.h"
#include "readers/tga_header.h"
#include "readers/tga_reader.h"
#include "../tests/all_rows.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = scratchPath("in.tga");
    if (!writeScratch(path, data, size)) return 0;
    SourceImage image;
    if (loadTga(path.c_str(), image)) {
        // Every byte the writer will read must be there and come from the file.
        const std::uint64_t rowBytes =
            static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.format);
        const std::uint64_t expected = rowBytes * static_cast<std::uint64_t>(image.height);
        if (expected > size) __builtin_trap();
        const std::string pixels = allRows(image.rows, rowBytes, static_cast<std::uint64_t>(image.height), "");
        if (pixels.size() != expected) __builtin_trap();
        TgaHeader header;
        if (!parseTgaHeader(data, size, header)) __builtin_trap();
        const std::uint64_t offset = tgaPixelOffset(header);
        if (offset + expected > size) __builtin_trap();
        if (expected > 0 && std::memcmp(pixels.data(), data + offset, expected) != 0) __builtin_trap();
    }
    return 0;
}
