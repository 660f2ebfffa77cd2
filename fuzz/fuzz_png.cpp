// The PNG reader on any file, within the limits qivtool reads with: read
// from memory and from a file, its rows in order and out of order (through
// the scratch file) must be the same; every refusal, and every read of rows
// that fails, says why.
#include "fuzz_common.h"
#include "readers/png_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto memory = std::make_unique<ByteSource>();
    useMemory(*memory, data, size, true);
    SourceImage image;
    std::string why;
    if (!readPng(std::move(memory), image, &why, kFuzzLimit)) {
        if (why.empty()) __builtin_trap();
        return 0;
    }
    if (image.width <= 0 || image.height <= 0 || (image.format != 1 && image.format != 3 && image.format != 4))
        __builtin_trap();
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.format);
    const std::uint64_t rows = static_cast<std::uint64_t>(image.height);
    std::vector<std::uint64_t> inOrder;
    if (!bandHashes(image.rows, rowBytes, rows, 0, inOrder)) {
        if (!image.rows.failure || image.rows.failure->empty()) __builtin_trap();
        return 0;
    }

    static const std::string path = scratchPath("in.png");
    if (!writeScratch(path, data, size)) return 0;
    auto file = std::make_unique<ByteSource>();
    if (!openByteSource(*file, path.c_str())) return 0;
    SourceImage fromFile;
    if (!readPng(std::move(file), fromFile, nullptr, kFuzzLimit)) __builtin_trap();
    // The bands from one chosen by the input, then all of them again.
    const std::uint64_t from = data[size - 1] % inOrder.size();
    std::vector<std::uint64_t> hashes;
    if (!bandHashes(fromFile.rows, rowBytes, rows, from, hashes) ||
        !std::equal(hashes.begin(), hashes.end(), inOrder.begin() + static_cast<std::ptrdiff_t>(from), inOrder.end()))
        __builtin_trap();
    if (!bandHashes(fromFile.rows, rowBytes, rows, 0, hashes) || hashes != inOrder) __builtin_trap();
    return 0;
}
