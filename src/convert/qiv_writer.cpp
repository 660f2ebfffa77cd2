#include "convert/qiv_writer.h"

#include <algorithm>
#include <cstring>

#include "convert/qiv_format.h"
#include "platform/output_file.h"

namespace {

// Output is assembled in blocks of this size and written a block at a time:
// small enough to stay in the cache and to cost few page faults.
constexpr std::size_t kBlockSize = 64u << 10;

// Sources are read a band of rows at a time, each band about this large,
// into one buffer per source that is used again for every band. Measured:
// larger bands cost more at the common sizes (fresh memory is paid for
// page by page) than they save in reads at the largest.
constexpr std::size_t kBandBytes = 128u << 10;

struct Band {
    PixelBuffer buffer;  // none where the source's rows are all in memory
    std::size_t rowBytes = 0;
};

bool setUpBand(Band& band, const SourceImage& image, std::uint64_t bandRows) {
    band.rowBytes = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.format);
    if (hasPixels(image.rows.pixels)) return true;
    band.buffer = allocatePixels(bandRows * band.rowBytes);
    return hasPixels(band.buffer);
}

bool writePixels(OutputFile& file, const SourceImage& picture, const SourceImage* mask) {
    PixelBuffer block = allocatePixels(kBlockSize);
    if (!hasPixels(block)) return false;

    std::uint8_t* out = block.data.get();
    std::memcpy(out, kQivMagic, kQivMagicSize);
    encodeQivHeaderFields(out, picture.width, picture.height);
    std::size_t used = kQivHeaderSize;

    if (picture.width > 0 && picture.height > 0) {
        const std::size_t width = static_cast<std::size_t>(picture.width);
        const std::size_t widest = width * static_cast<std::size_t>(std::max(picture.format, mask ? mask->format : 0));
        const std::uint64_t bandRows = std::max<std::size_t>(1, kBandBytes / widest);
        Band pictureBand, maskBand;
        if (!setUpBand(pictureBand, picture, bandRows) || (mask && !setUpBand(maskBand, *mask, bandRows)))
            return false;
        const int maskFormat = mask ? mask->format : 0;

        // The last stored row comes first: bands from the end to the start.
        for (std::uint64_t end = static_cast<std::uint64_t>(picture.height); end > 0;) {
            const std::uint64_t count = std::min(end, bandRows);
            const std::uint64_t first = end - count;
            const std::uint8_t* p =
                fetchRows(picture.rows, first, count, pictureBand.rowBytes, pictureBand.buffer.data.get());
            const std::uint8_t* m =
                mask ? fetchRows(mask->rows, first, count, maskBand.rowBytes, maskBand.buffer.data.get()) : nullptr;
            if (!p || (mask && !m)) return false;  // a source shrank since it was loaded
            for (std::size_t row = static_cast<std::size_t>(count); row-- > 0;) {
                std::size_t column = 0;
                while (column < width) {
                    if (used == kBlockSize) {
                        if (!writeOutputFile(file, out, used)) return false;
                        used = 0;
                    }
                    const std::size_t n = std::min(width - column, (kBlockSize - used) / 4);
                    interleavePixels(out + used, p, picture.format, m, maskFormat, row * width + column, n);
                    used += n * 4;
                    column += n;
                }
            }
            end = first;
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
