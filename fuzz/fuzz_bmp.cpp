// The BMP reader and our bitmap conversion on any file, within the limits
// qivtool reads with, from memory (whole) and from a file (uncompressed
// rows converted a band at a time, run-length ones decoded a row at a
// time): both must give the same picture; with the headers the
// eight-argument tool reads and with those qivtool reads too (108 and 124
// bytes, with alpha).
#include "fuzz_common.h"

namespace {

std::vector<std::uint64_t> hashesOf(const DibImage& image) {
    if (image.width <= 0 || image.height <= 0) __builtin_trap();
    if (image.format != 3 && image.format != 4) __builtin_trap();
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.format);
    std::vector<std::uint64_t> hashes;
    if (!bandHashes(image.rows, rowBytes, static_cast<std::uint64_t>(image.height), 0, hashes)) __builtin_trap();
    return hashes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = scratchPath("in.bmp");
    if (!writeScratch(path, data, size)) return 0;
    bool plainDecoded = false;
    for (DibHeaders headers : {DibHeaders::Plain, DibHeaders::All}) {
        auto bytes = std::make_unique<ByteSource>();
        useMemory(*bytes, data, size);
        DibImage image;
        const bool decoded = decodeDib(bytes, image, nullptr, headers, kFuzzLimit) == DibStatus::Ok;
        const std::vector<std::uint64_t> inMemory = decoded ? hashesOf(image) : std::vector<std::uint64_t>{};
        auto file = std::make_unique<ByteSource>();
        if (!openByteSource(*file, path.c_str())) return 0;
        DibImage fromFile;
        const bool loaded = decodeDib(file, fromFile, nullptr, headers, kFuzzLimit) == DibStatus::Ok;
        if (loaded != decoded) __builtin_trap();
        if (loaded && hashesOf(fromFile) != inMemory) __builtin_trap();
        // Whatever the eight-argument tool reads, qivtool reads too.
        if (headers == DibHeaders::Plain) plainDecoded = decoded;
        else if (plainDecoded && !decoded) __builtin_trap();
    }
    return 0;
}
