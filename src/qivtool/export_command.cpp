#include "qivtool/export_command.h"

#include <cstdio>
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
#include "qivtool/run_record.h"

namespace {

int failure(const std::string& path, const std::string& why) {
    printText(stderr, "qivtool export: %s: %s\n", path.c_str(), why.c_str());
    return 1;
}

}  // namespace

int exportPng(const std::string& qiv, const std::string& png, const std::string& order) {
    RecordEntry recorded;
    const bool bgra = !order.empty() ? order == "bgra" : !findRecordedResult(qiv, recorded) || resultOrder(recorded) == "bgra";
    ByteSource file;
    std::string why;
    if (!openByteSource(file, qiv.c_str(), &why)) return failure(qiv, "cannot be read: " + why);
    std::uint8_t header[kQivHeaderSize] = {};
    const bool read = file.size >= kQivHeaderSize && readBytes(file, 0, kQivHeaderSize, header);
    const QivHeader h = decodeQivHeader(header);
    if (!read || !h.magic) return failure(qiv, "not a QIV file");
    const std::int32_t width = h.width;
    const std::int32_t height = h.height;
    if (width <= 0 || height <= 0) return failure(qiv, "a QIV of " + std::to_string(width) + " x " + std::to_string(height) + " pixels has no picture");
    const std::uint64_t bytes = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4;
    // The PNG encoder takes the picture whole and counts in int.
    if (bytes > 0x7FFFFFFFu) return failure(qiv, "too large to export: " + std::to_string(width) + " x " + std::to_string(height));
    if (file.size < kQivHeaderSize + bytes) return failure(qiv, "shorter than its pixels");
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(bytes));
    if (!readBytes(file, kQivHeaderSize, pixels.size(), pixels.data())) return failure(qiv, "cannot be read to its end");
    if (bgra) {
        for (std::size_t i = 0; i < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
    }
    std::string encoded;
    if (!encodePng(pixels.data(), width, height, encoded)) return failure(png, "the PNG could not be made");

    if (png == "-") return writeBinaryToStandardOutput(encoded.data(), encoded.size()) ? 0 : failure("standard output", "cannot be written");
    const FileIdentity source = file.identity;
    const std::string folder = utf8Path(nativePath(png).parent_path());
    if (!folder.empty() && !makeFolders(folder, why)) return failure(png, "its folder cannot be made: " + why);
    OutputFile out;
    if (!createOutputFile(out, png.c_str(), &source, 1)) return failure(png, out.error);
    if (!reserveOutputFile(out, encoded.size()) || !writeOutputFile(out, encoded.data(), encoded.size()) ||
        !commitOutputFile(out))
        return failure(png, out.error);
    return 0;
}
