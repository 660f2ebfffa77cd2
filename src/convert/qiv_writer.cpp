#include "convert/qiv_writer.h"

#include <algorithm>
#include <cstring>

#include "convert/qiv_format.h"
#include "platform/output_file.h"

namespace {

// Output is assembled in blocks of this size and written a block at a time:
// small enough to stay in the cache and to cost few page faults.
constexpr std::size_t kBlockSize = 64u << 10;

bool writePixels(OutputFile& file, const SourceImage& picture, const SourceImage* mask) {
    PixelBuffer block = allocatePixels(kBlockSize);
    if (!hasPixels(block)) return false;

    std::uint8_t* out = block.data.get();
    std::memcpy(out, kQivMagic, kQivMagicSize);
    encodeQivHeaderFields(out, picture.width, picture.height);
    std::size_t used = kQivHeaderSize;

    if (picture.width > 0 && picture.height > 0) {
        const std::size_t width = static_cast<std::size_t>(picture.width);
        const std::uint8_t* maskPixels = mask ? mask->pixels.data.get() : nullptr;
        const int maskFormat = mask ? mask->format : 0;
        for (std::size_t row = static_cast<std::size_t>(picture.height); row-- > 0;) {
            std::size_t column = 0;
            while (column < width) {
                if (used == kBlockSize) {
                    if (!writeOutputFile(file, out, used)) return false;
                    used = 0;
                }
                const std::size_t count = std::min(width - column, (kBlockSize - used) / 4);
                interleavePixels(out + used, picture.pixels.data.get(), picture.format, maskPixels,
                                 maskFormat, row * width + column, count);
                used += count * 4;
                column += count;
            }
        }
    }
    return writeOutputFile(file, out, used);
}

}  // namespace

bool writeQivFile(const SourceImage& picture, const SourceImage* mask, std::int32_t compressMethod,
                  const char* path, Report& report) {
    reportText(report, "| Convert...\n");
    reportText(report, "-| Width: ");
    reportNumber(report, picture.width);
    reportText(report, "; Height: ");
    reportNumber(report, picture.height);
    reportText(report, ";\n");

    OutputFile file;
    if (!createOutputFile(file, path)) {
        reportText(report, "| ERROR: Cannot create file!\n");
        return false;
    }

    bool written;
    if (compressMethod != 0) {
        // No compression method beyond 0 exists: the file keeps its magic
        // alone and the run does not count as converted.
        written = writeOutputFile(file, kQivMagic, kQivMagicSize) && commitOutputFile(file);
        if (!written) reportText(report, "| ERROR: Cannot write file!\n");
        return false;
    }
    if (picture.width > 0 && picture.height > 0) {
        reserveOutputFile(file, kQivHeaderSize + static_cast<std::uint64_t>(picture.width) *
                                                     static_cast<std::uint64_t>(picture.height) * 4);
    }
    written = writePixels(file, picture, mask) && commitOutputFile(file);
    if (!written) reportText(report, "| ERROR: Cannot write file!\n");
    return written;
}
