// The BMP reader and our bitmap conversion on any file, from memory (whole)
// and from a file (where uncompressed rows are converted a band at a time):
// both must give the same picture; with the headers the eight-argument tool
// reads and with those qivtool reads too (108 and 124 bytes, with alpha).
#include "fuzz_common.h"
#include "../tests/all_rows.h"

namespace {

std::string rowsOf(const DibImage& image) {
    if (image.width <= 0 || image.height <= 0) __builtin_trap();
    if (image.format != 3 && image.format != 4) __builtin_trap();
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.format);
    const std::string rows = allRows(image.rows, rowBytes, static_cast<std::uint64_t>(image.height), "");
    if (rows.size() != rowBytes * static_cast<std::uint64_t>(image.height)) __builtin_trap();
    return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (announcesTooManyPixels(data, size)) return 0;
    static const std::string path = scratchPath("in.bmp");
    if (!writeScratch(path, data, size)) return 0;
    bool plainDecoded = false;
    for (DibHeaders headers : {DibHeaders::Plain, DibHeaders::All}) {
        auto bytes = std::make_unique<ByteSource>();
        useMemory(*bytes, data, size);
        DibImage image;
        const bool decoded = decodeDib(bytes, image, nullptr, headers) == DibStatus::Ok;
        const std::string inMemory = decoded ? rowsOf(image) : "";
        DibImage fromFile;
        const bool loaded = loadDibImage(path.c_str(), fromFile, nullptr, nullptr, headers);
        if (loaded != decoded) __builtin_trap();
        if (loaded && rowsOf(fromFile) != inMemory) __builtin_trap();
        // Whatever the eight-argument tool reads, qivtool reads too.
        if (headers == DibHeaders::Plain) plainDecoded = decoded;
        else if (plainDecoded && !decoded) __builtin_trap();
    }
    return 0;
}
