#include "qivconv/source_loading.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "convert/qiv_format.h"
#include "convert/qiv_writer.h"
#include "platform/byte_source.h"
#include "platform/console.h"
#include "platform/input_file.h"
#include "readers/bmp_reader.h"
#include "readers/tga_reader.h"

namespace {

constexpr const char* kNoMask = "<NOONE>";

void reportLine(Report& report, std::string_view prefix, std::string_view text) {
    reportText(report, prefix);
    reportText(report, text);
}

// "qivconv: <path>: <reason>" on the error stream, after the report's
// lines so far.
void reportReason(Report& report, const char* path, const std::string& why) {
    if (!report.err) return;
    std::fflush(report.out);
    writeCodePageText(report.err, "qivconv: " + consoleText(path) + ": " + consoleText(why.c_str()) + "\n");
    std::fflush(report.err);
}

void notLoaded(Report& report, std::string_view prefix, const char* path, const std::string& why) {
    reportLine(report, prefix, "File does not loaded!\n");
    reportReason(report, path, why);
}

void loadTgaSource(const char* path, std::string_view prefix, SourceImage& image, Report& report) {
    std::string why;
    if (loadTga(path, image, &why)) {
        reportLoaded(report, prefix, image.width, image.height, image.format);
    } else {
        notLoaded(report, prefix, path, why);
    }
}

void loadBmpSource(const char* path, std::string_view prefix, SourceImage& image, Report& report) {
    // A path that cannot even be opened is reported without bothering the
    // reader (and without its message).
    std::FILE* probe = openInputFile(path, "r");
    if (!probe) {
        // Only on this failure: what the system says of the path.
        ByteSource again;
        std::string why = "cannot be read";
        if (!openByteSource(again, path, &why)) why = "cannot be read: " + why;
        notLoaded(report, prefix, path, why);
        return;
    }
    std::fclose(probe);

    std::string why, message;
    DibImage dib;
    if (!loadDibImage(path, dib, &why, &message, DibHeaders::Plain)) {
        // The reader's own message first, as it has always come.
        if (report.showError && !message.empty()) report.showError(message.c_str());
        notLoaded(report, prefix, path, why);
        return;
    }
    takeDibImage(dib, image);
    reportLoaded(report, prefix, image.width, image.height, image.format);
}

// Whether `type` occurs anywhere inside "<NOONE> TGA BMP".
bool isAvailableFormat(const char* type) { return std::strstr("<NOONE> TGA BMP", type) != nullptr; }

}  // namespace

bool writeQivFile(const SourceImage& picture, const SourceImage* mask, std::int32_t compressMethod,
                  const char* path, Report& report, std::string* why) {
    reportText(report, "| Convert...\n");
    reportText(report, "-| Width: ");
    reportNumber(report, picture.width);
    reportText(report, "; Height: ");
    reportNumber(report, picture.height);
    reportText(report, ";\n");
    QivWrite written;
    if (compressMethod == 0) {
        written = writeQiv(picture, mask, path, why);
    } else {
        // No compression method beyond 0 exists: the file keeps its magic
        // alone, and the run does not count as converted.
        OutputFile file;
        written = createQivFile(picture, mask, path, file, why);
        if (written == QivWrite::Written && writeOutputFile(file, kQivMagic, kQivMagicSize) && commitOutputFile(file))
            return false;
        if (written == QivWrite::Written) {
            written = QivWrite::CannotWrite;
            if (why) *why = file.error;
        }
    }
    switch (written) {
        case QivWrite::Written: return true;
        case QivWrite::CannotCreate: reportText(report, "| ERROR: Cannot create file!\n"); return false;
        case QivWrite::CannotWrite: reportText(report, "| ERROR: Cannot write file!\n"); return false;
    }
    return false;
}

void loadSource(const char* type, const char* path, std::string_view prefix, SourceImage& image,
                Report& report) {
    if (!isAvailableFormat(type)) {
        reportLine(report, prefix, "Unavailable format\n");
        return;
    }
    const bool tga = std::strcmp(type, "TGA") == 0;
    const bool bmp = std::strcmp(type, "BMP") == 0;
    if (!tga && !bmp) return;
    reportLine(report, prefix, "Available format\n");
    if (tga) {
        loadTgaSource(path, prefix, image, report);
    } else {
        loadBmpSource(path, prefix, image, report);
    }
}

bool loadAndConvert(const ConversionRequest& request, Report& report) {
    SourceImage picture;
    SourceImage mask;
    loadSource(request.imageType, request.imagePath, "| Image: ", picture, report);
    loadSource(request.maskType, request.maskPath, "| Mask: ", mask, report);

    const bool useMask = std::strcmp(request.maskType, kNoMask) != 0;
    if (useMask && (picture.width != mask.width || picture.height != mask.height)) {
        reportText(report, "| Image and mask have not equal size!\n");
        // Where both were read, the sizes are the reason (a source that was
        // not read has named its own).
        if (hasRows(picture.rows) && hasRows(mask.rows))
            reportReason(report, request.imagePath,
                         std::string("its mask ") + request.maskPath + " is " + std::to_string(mask.width) + " x " +
                             std::to_string(mask.height) + ", the picture " + std::to_string(picture.width) + " x " +
                             std::to_string(picture.height));
        return false;
    }
    if (!hasRows(picture.rows)) return false;
    if (useMask && !hasRows(mask.rows)) return false;
    // Both sources (buffers, open files) are released when the records go
    // out of scope.
    std::string why;
    const bool written = writeQivFile(picture, useMask ? &mask : nullptr, request.compressMethod, request.resultPath,
                                      report, &why);
    if (!why.empty()) reportReason(report, request.resultPath, why);
    return written;
}
