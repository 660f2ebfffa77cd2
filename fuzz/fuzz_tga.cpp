// The TGA reader on any file, within the limits qivtool reads with: as the
// eight-argument tool reads (plain pictures only) and as qivtool reads
// (run-length, colour-mapped and 15/16-bit pictures too).
#include <cstring>

#include "fuzz_common.h"
#include "readers/tga_header.h"
#include "readers/tga_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = scratchPath("in.tga");
    if (!writeScratch(path, data, size)) return 0;
    TgaHeader header;
    const bool hasHeader = parseTgaHeader(data, size, header);
    for (TgaKinds kinds : {TgaKinds::Plain, TgaKinds::All}) {
        auto file = std::make_unique<ByteSource>();
        if (!openByteSource(*file, path.c_str())) return 0;
        SourceImage image;
        std::string why;
        if (!readTga(std::move(file), image, &why, kinds, kFuzzLimit)) {
            if (why.empty()) __builtin_trap();  // every refusal says why
            continue;
        }
        if (!hasHeader) __builtin_trap();
        const std::uint64_t rowBytes =
            static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.format);
        const std::uint64_t rows = static_cast<std::uint64_t>(image.height);
        const bool asStored = tgaLayout(header).pixels == TgaPixels::AsStored;
        if (kinds == TgaKinds::Plain && (tgaIsRunLength(header) || !asStored)) __builtin_trap();
        if (rows == 0 || rowBytes == 0) continue;
        // Every byte the writer reads of a plain picture comes from the file.
        const std::uint64_t offset = tgaPixelOffset(header);
        const bool plain = !tgaIsRunLength(header) && asStored;
        if (plain && offset + rowBytes * rows > size) __builtin_trap();
        const auto fromTheFile = [&](std::uint64_t first, const std::uint8_t* band, std::size_t bytes) {
            return !plain || std::memcmp(band, data + offset + first * rowBytes, bytes) == 0;
        };
        std::vector<std::uint64_t> whole, later;
        if (!bandHashes(image.rows, rowBytes, rows, 0, whole, fromTheFile)) __builtin_trap();
        // Any band, from the row index, is the same as in the whole.
        const std::uint64_t from = data[size - 1] % whole.size();
        if (!bandHashes(image.rows, rowBytes, rows, from, later) ||
            !std::equal(later.begin(), later.end(), whole.begin() + static_cast<std::ptrdiff_t>(from), whole.end()))
            __builtin_trap();
    }
    return 0;
}
