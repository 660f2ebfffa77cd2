/*
 * Turns a QIV file's raw pixels, four bytes each, into a PNG in a file or on standard output. The
 * header and the file's size are checked before any output is created, so a bad source leaves the
 * target alone. Pixels then flow in bands: read from the source, put into RGBA order if needed,
 * and handed to the PNG encoder, which passes its bytes to a sink. The output file is committed
 * only after the encoder has ended well.
 */
#include "qivtool/export_command.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <filesystem>
#include <vector>

#include "convert/qiv_format.h"
#include "platform/byte_source.h"
#include "platform/console.h"
#include "platform/folders.h"
#include "platform/native_path.h"
#include "platform/output_file.h"
#include "qivtool/console_text.h"
#include "qivtool/png_writer.h"
#include "convert/run_record.h"

namespace {

// Gives back the exit status 1, so that callers can report and return in one statement.
int failure(const std::string& path, const std::string& why) {
    printText(stderr, "qivtool export: %s: %s\n", path.c_str(), why.c_str());
    return 1;
}

}  // namespace

int exportPng(const std::string& qiv, const std::string& png, const std::string& order) {
    RecordEntry recorded;
    // An order given wins, and the record is not looked up. Without one the recorded order
    // decides, and a file with no record is taken as "bgra".
    const bool bgra = !order.empty() ? order == "bgra" : !findRecordedResult(qiv, recorded) || resultOrder(recorded) == "bgra";
    ByteSource file;
    std::string why;
    if (!openByteSource(file, qiv.c_str(), &why)) return failure(qiv, "cannot be read: " + why);
    // Zeroed because it is decoded even when the read failed; the next check looks at both
    // outcomes.
    std::uint8_t header[kQivHeaderSize] = {};
    const bool read = file.size >= kQivHeaderSize && readBytes(file, 0, kQivHeaderSize, header);
    const QivHeader h = decodeQivHeader(header);
    if (!read || !h.magic) return failure(qiv, "not a QIV file");
    const std::int32_t width = h.width;
    const std::int32_t height = h.height;
    if (width <= 0 || height <= 0) return failure(qiv, "a QIV of " + std::to_string(width) + " x " + std::to_string(height) + " pixels has no picture");
    // Widened before multiplying: with both sides at most 2^31 - 1, the byte count stays below
    // 2^64.
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(width) * 4;
    const std::uint64_t bytes = rowBytes * static_cast<std::uint64_t>(height);
    // Bytes after the last pixel are accepted and never read.
    if (file.size < kQivHeaderSize + bytes) return failure(qiv, "shorter than its pixels");
    // A band of rows at a time, of about 4 MiB: memory follows the width,
    // never the height.
    const std::uint64_t bandRows = std::max<std::uint64_t>(1, (4u << 20) / rowBytes);
    std::vector<std::uint8_t> band;
    try {
        // At a width of 1024 a band is 1024 rows; above 1048576 pixels a row exceeds 4 MiB and a
        // band is one row. A picture lower than a band takes only its own height.
        band.resize(static_cast<std::size_t>(std::min<std::uint64_t>(bandRows, static_cast<std::uint64_t>(height)) * rowBytes));
    } catch (const std::bad_alloc&) {
        return failure(qiv, "out of memory for a row of " + std::to_string(width) + " pixels");
    }

    const bool toStandardOutput = png == "-";
    OutputFile out;
    if (!toStandardOutput) {
        const FileIdentity source = file.identity;
        const std::string folder = utf8Path(nativePath(png).parent_path());
        if (!folder.empty() && !makeFolders(folder, why)) return failure(png, "its folder cannot be made: " + why);
        if (!createOutputFile(out, png.c_str(), &source, 1)) return failure(png, out.error);
    }
    // The lambdas have different types, so both are converted to PngSink to fit one conditional.
    // They capture nothing: the output file arrives as the pointer given to beginPng, which the
    // standard output one ignores.
    const PngSink sink = toStandardOutput
                             ? PngSink([](void*, const char* b, std::size_t n) { return writeBinaryToStandardOutput(b, n); })
                             : PngSink([](void* o, const char* b, std::size_t n) {
                                   return writeOutputFile(*static_cast<OutputFile*>(o), b, n);
                               });
    const std::string target = toStandardOutput ? "standard output" : png;
    // Reads out.error when called, so it reports the write that has just failed.
    const auto sinkFailure = [&] {
        return failure(target, toStandardOutput ? std::string("cannot be written") : out.error);
    };
    PngStream encoder;
    if (!beginPng(encoder, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 4, sink, &out))
        return encoder.sinkFailed ? sinkFailure() : failure(png, "the PNG could not be made");
    // The last band may be shorter: 2500 rows in bands of 1024 go as 1024, 1024 and 452.
    for (std::uint64_t first = 0; first < static_cast<std::uint64_t>(height); first += bandRows) {
        const std::uint64_t count = std::min(bandRows, static_cast<std::uint64_t>(height) - first);
        const std::size_t size = static_cast<std::size_t>(count * rowBytes);
        if (!readBytes(file, kQivHeaderSize + first * rowBytes, size, band.data()))
            return failure(qiv, "cannot be read to its end");
        if (bgra) {
            // Swaps the first and third bytes of each pixel, so 10 20 30 255 becomes 30 20 10 255;
            // green and alpha stay.
            for (std::size_t i = 0; i < size; i += 4) std::swap(band[i], band[i + 2]);
        }
        if (!addPngRows(encoder, band.data(), static_cast<std::uint32_t>(count)))
            return encoder.sinkFailed ? sinkFailure() : failure(png, "the PNG could not be made");
    }
    // Ending can also write to the sink, so it has to come before the commit and fails in the same
    // two ways.
    if (!endPng(encoder)) return encoder.sinkFailed ? sinkFailure() : failure(png, "the PNG could not be made");
    if (!toStandardOutput && !commitOutputFile(out)) return failure(png, out.error);
    return 0;
}
