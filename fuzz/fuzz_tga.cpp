// The TGA reader on any file.
#include <cstring>

#include "fuzz_common.h"
#include "readers/tga_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = scratchPath("in.tga");
    if (!writeScratch(path, data, size)) return 0;
    std::int32_t width = -1, height = -1, format = -1;
    PixelBuffer pixels = loadTga(path.c_str(), width, height, format);
    if (hasPixels(pixels)) {
        // Every byte the writer will read must be there and come from the file.
        const std::uint64_t expected = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) *
                                       static_cast<std::uint64_t>(format);
        if (pixels.size != expected || expected > size) __builtin_trap();
        std::uint64_t offset = 18u + data[0];
        if (data[1] == 1) offset += static_cast<std::uint64_t>(data[5] | (data[6] << 8)) * ((data[7] + 7u) / 8u);
        if (offset + expected > size) __builtin_trap();
        if (expected > 0 && std::memcmp(pixels.data.get(), data + offset, expected) != 0) __builtin_trap();
    }
    return 0;
}
