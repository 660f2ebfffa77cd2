// The PNG reader on any file: read from memory and from a file, its rows in
// order and out of order must be the same; every refusal, and every read
// of rows that fails, says why.
#include <cstring>

#include "fuzz_common.h"
#include "readers/png_reader.h"
#include "../tests/all_rows.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A picture whose rows would only be filled takes time, not what is
    // looked for.
    ByteSource probe;
    useMemory(probe, data, size);
    PngHeader header;
    if (readPngHeader(probe, header) && std::uint64_t{header.width} * header.height > (1u << 22)) return 0;

    auto memory = std::make_unique<ByteSource>();
    useMemory(*memory, data, size, true);
    SourceImage image;
    std::string why;
    const bool read = readPng(std::move(memory), image, &why);
    if (!read) {
        if (why.empty()) __builtin_trap();
        return 0;
    }
    if (image.width <= 0 || image.height <= 0 || (image.format != 1 && image.format != 3 && image.format != 4))
        __builtin_trap();
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.format);
    const std::uint64_t rows = static_cast<std::uint64_t>(image.height);
    const std::string pixels = allRows(image.rows, rowBytes, rows, "");
    if (pixels.empty()) {
        if (!image.rows.failure || image.rows.failure->empty()) __builtin_trap();
        return 0;
    }
    if (pixels.size() != rowBytes * rows) __builtin_trap();

    static const std::string path = scratchPath("in.png");
    if (!writeScratch(path, data, size)) return 0;
    auto file = std::make_unique<ByteSource>();
    if (!openByteSource(*file, path.c_str())) return 0;
    SourceImage fromFile;
    if (!readPng(std::move(file), fromFile)) __builtin_trap();
    // A band from a row chosen by the input, then the whole again.
    const std::uint64_t first = data[size - 1] % rows;
    std::string band(static_cast<std::size_t>((rows - first) * rowBytes), '\0');
    if (!fetchRows(fromFile.rows, first, rows - first, static_cast<std::size_t>(rowBytes),
                   reinterpret_cast<std::uint8_t*>(band.data())) ||
        std::memcmp(band.data(), pixels.data() + first * rowBytes, band.size()) != 0)
        __builtin_trap();
    if (allRows(fromFile.rows, rowBytes, rows, "") != pixels) __builtin_trap();
    return 0;
}
