#include "qivtool/info_command.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "qivtool/console_text.h"
#include "qivtool/escaped_text.h"
#include "qivtool/picture_walk.h"
#include "common/count_text.h"
#include "common/little_endian.h"
#include "convert/picture_file.h"
#include "convert/qiv_format.h"
#include "platform/byte_source.h"
#include "platform/folders.h"
#include "platform/native_path.h"
#include "readers/bmp_reader.h"
#include "readers/png_reader.h"
#include "readers/tga_header.h"
#include "readers/tga_reader.h"

namespace {

std::string size(std::int64_t width, std::int64_t height) {
    return std::to_string(width) + " x " + std::to_string(height);
}

// Whether each front-end reads the file, and if not, why and how to save it.
std::string verdict(bool readsIt, bool qivconvReadsIt, const std::string& why, const char* remedy) {
    if (readsIt && qivconvReadsIt) return "read by qivconv and qivtool";
    if (readsIt) return "read by qivtool; qivconv does not read it: " + why;
    // The reader's reason may say how to save the picture already.
    const bool saysHow = why.find("save it") != std::string::npos;
    return std::string("not read: ") + why + (remedy && !saysHow ? std::string("; ") + remedy : "");
}

// The limit info keeps to, as convert does.
PixelLimit infoLimit;

std::string describeTga(const std::string& path, ByteSource& file) {
    std::uint8_t bytes[kTgaHeaderSize];
    TgaHeader header;
    if (file.size < kTgaHeaderSize || !readBytes(file, 0, kTgaHeaderSize, bytes) ||
        !parseTgaHeader(bytes, kTgaHeaderSize, header))
        return "TGA; not read: shorter than the 18-byte TGA header";
    std::string why;
    SourceImage image;
    const bool qivtoolReads = loadTga(path.c_str(), image, &why, TgaKinds::All, infoLimit);
    std::string qivconvWhy;
    SourceImage again;
    const bool qivconvReads = qivtoolReads && loadTga(path.c_str(), again, &qivconvWhy, TgaKinds::Plain);
    // qivtool's result holds the top row first; qivconv's keeps a top-first
    // file's rows as stored.
    const bool topFirst = (header.descriptor & 0x20) != 0;
    return "TGA, " + tgaKindText(header) + ", " + size(header.width, header.height) + ", rows stored " +
           (topFirst ? "top first (qivtool turns them the right way up; qivconv keeps them, so its result is upside down)"
                     : "bottom first") +
           "; " +
           verdict(qivtoolReads, qivconvReads, qivtoolReads ? qivconvWhy : why,
                   "save it as an uncompressed TGA of 24 or 32 bits, or 8-bit grey");
}

std::string compressionText(std::uint32_t compression) {
    switch (compression) {
        case 0: return "uncompressed";
        case 1: return "run-length 8";
        case 2: return "run-length 4";
        case 3: return "bit fields";
        case 4: return "JPEG";
        case 5: return "PNG";
        default: return "compression " + std::to_string(compression);
    }
}

std::string describeBmp(const std::string& path, ByteSource& file) {
    std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(file.size, kDibHeadBytes)));
    DibSource source;
    const bool described = readBytes(file, 0, head.size(), head.data()) &&
                           describeDib(head.data(), head.size(), file.size, source, DibHeaders::All) == DibStatus::Ok;
    std::string text = "BMP";
    if (source.headerSize != 0) text += ", " + std::to_string(source.headerSize) + "-byte header";
    if (described) {
        text += ", " + countText(source.bitCount, "bit", "bits") + " per pixel, " + compressionText(source.compression) +
                ", " + size(source.width, source.height < 0 ? -static_cast<std::int64_t>(source.height) : source.height) +
                ", rows stored " + (source.height < 0 ? "top first" : "bottom first");
        if (source.alphaMask != 0) text += ", with alpha";
    }
    std::string why, qivconvWhy;
    DibImage image, again;
    const bool qivtoolReads = loadDibImage(path.c_str(), image, &why, nullptr, DibHeaders::All, infoLimit);
    const bool qivconvReads = qivtoolReads && loadDibImage(path.c_str(), again, &qivconvWhy, nullptr, DibHeaders::Plain);
    return text + "; " +
           verdict(qivtoolReads, qivconvReads, qivtoolReads ? qivconvWhy : why,
                   "save it as a BMP with a 40-byte header (ImageMagick: BMP3:)");
}

std::string describePng(const std::string& path, ByteSource& file) {
    PngHeader header;
    std::string why;
    std::string text = "PNG";
    if (readPngHeader(file, header, &why))
        text += ", " + pngKindText(header) + ", " + size(header.width, header.height);
    // Read to its end: damage within the pixels shows only there.
    auto source = std::make_unique<ByteSource>();
    SourceImage image;
    bool reads = openByteSource(*source, path.c_str(), &why) && readPng(std::move(source), image, &why, infoLimit);
    if (reads) {
        const std::size_t rowBytes = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.format);
        const std::uint64_t bandRows = std::max<std::size_t>(1, (1u << 20) / rowBytes);
        PixelBuffer band = allocatePixels(bandRows * rowBytes);
        reads = hasPixels(band);
        if (!reads) why = "out of memory for its rows";
        for (std::uint64_t row = 0; reads && row < static_cast<std::uint64_t>(image.height); row += bandRows) {
            const std::uint64_t count = std::min<std::uint64_t>(bandRows, static_cast<std::uint64_t>(image.height) - row);
            reads = fetchRows(image.rows, row, count, rowBytes, band.data.get()) != nullptr;
            if (!reads)
                why = image.rows.failure && !image.rows.failure->empty() ? *image.rows.failure : "cannot be read to its end";
        }
    }
    return text + "; " + verdict(reads, false, reads ? "it reads TGA and BMP pictures only" : why, nullptr);
}

std::string describeQiv(ByteSource& file) {
    std::uint8_t header[kQivHeaderSize];
    if (file.size < kQivHeaderSize || !readBytes(file, 0, kQivHeaderSize, header))
        return "QIV; not read: shorter than its 16-byte header";
    const std::int32_t width = readLe32s(header + 7);
    const std::int32_t height = readLe32s(header + 11);
    const std::uint32_t length = readLe32(header + 3);
    const std::uint64_t pixels = width > 0 && height > 0 ? static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) : 0;
    const std::uint32_t expectedLength = static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(height) * 4u;
    std::string text = "QIV, " + size(width, height) + ", length field " + std::to_string(length) +
                       (length == expectedLength ? " (matches)" : " (width x height x 4 is " + std::to_string(expectedLength) + ")") +
                       ", " + std::to_string(file.size) + " bytes";
    const std::uint64_t expectedSize = kQivHeaderSize + pixels * 4;
    if (file.size != expectedSize)
        return text + " (" + std::to_string(expectedSize) + " expected); not read: its size is not its header's";
    if (header[15] != 0) text += ", byte 15 is " + std::to_string(header[15]) + " (0 expected)";
    // The alpha's range, read a piece at a time.
    int low = 255, high = 0;
    std::vector<std::uint8_t> piece(1u << 20);
    for (std::uint64_t at = 0; at < pixels * 4;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), pixels * 4 - at));
        if (!readBytes(file, kQivHeaderSize + at, n, piece.data())) return text + "; not read: cannot be read to its end";
        for (std::size_t i = 3; i < n; i += 4) {
            low = std::min<int>(low, piece[i]);
            high = std::max<int>(high, piece[i]);
        }
        at += n;
    }
    if (pixels == 0) return text + ", no pixels";
    return text + ", alpha " + (low == high ? std::to_string(low) + " everywhere" : std::to_string(low) + " to " + std::to_string(high));
}

// Whether qivtool reads what a description says.
bool saysRead(const std::string& text) {
    return text.find("; not read") == std::string::npos && text.find("cannot be read") == std::string::npos;
}

// The files info looks at in a folder: pictures and results by their names.
bool isInfoName(const std::string& name) { return pictureKindByName(name) != PictureKind::Unknown; }

// One file's line, and whether qivtool reads it.
std::string describeFile(const std::string& path, bool& read) {
    ByteSource file;
    std::string why;
    std::string text;
    read = true;
    if (!openByteSource(file, path.c_str(), &why)) {
        text = "cannot be read: " + why;
        read = false;
    } else {
        const KindDecision decision = decidePictureKind(path);
        switch (decision.kind) {
            case PictureKind::Tga: text = describeTga(path, file); break;
            case PictureKind::Bmp: text = describeBmp(path, file); break;
            case PictureKind::Qiv: text = describeQiv(file); break;
            case PictureKind::Png: text = describePng(path, file); break;
            case PictureKind::Unknown: text = "neither a TGA, a BMP, a PNG nor a QIV file; not read"; break;
        }
        read = saysRead(text);
        if (!decision.note.empty()) text += " (" + decision.note + ")";
    }
    return printableText(path) + ": " + printableText(text) + "\n";
}

// A line to print: a file to describe, or what is already known.
struct InfoLine {
    std::string path;  // the file; empty where `text` is the line
    std::string text;
    bool read = false;
    bool done = false;
};

// Describes the files on `jobs` threads, each line printed in its turn as
// soon as it and those before it are done.
bool describeInOrder(std::vector<InfoLine>& lines, int jobs) {
    std::mutex lock;
    std::condition_variable ready;
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < lines.size();) {
            InfoLine& line = lines[i];
            bool read = line.read;
            std::string text = line.path.empty() ? line.text : describeFile(line.path, read);
            std::lock_guard<std::mutex> held(lock);
            line.text = std::move(text);
            line.read = read;
            line.done = true;
            ready.notify_all();
        }
    };
    // One thread describes alone; several describe while this one prints.
    std::vector<std::thread> workers;
    const std::size_t threads = std::min<std::size_t>(static_cast<std::size_t>(jobs), lines.size());
    if (threads <= 1)
        work();
    else
        for (std::size_t t = 0; t < threads; ++t) workers.emplace_back(work);
    bool allRead = true;
    for (InfoLine& line : lines) {
        std::string text;
        {
            std::unique_lock<std::mutex> held(lock);
            ready.wait(held, [&] { return line.done; });
            text.swap(line.text);
        }
        printText(stdout, "%s", text.c_str());
        allRead = allRead && line.read;
    }
    for (std::thread& worker : workers) worker.join();
    return allRead;
}

}  // namespace

int describeFiles(const InfoOptions& options) {
    infoLimit = resultLimit(options.maxPixels, "--max-pixels");
    std::vector<InfoLine> lines;
    const auto known = [&lines](const std::string& path, const std::string& text, bool fine = false) {
        lines.push_back(InfoLine{"", printableText(path) + ": " + printableText(text) + "\n", fine, false});
    };
    std::vector<std::string> paths;
    for (const std::string& argument : options.files) {
        if (!expandArgument(argument, paths)) known(argument, "no file matches this pattern");
    }
    for (const std::string& path : paths) {
        const std::filesystem::path native = nativePath(path);
        if (!isFolder(path)) {
            lines.push_back(InfoLine{path, "", false, false});
            continue;
        }
        std::vector<WalkFound> found;
        walkFolder(native, isInfoName, found, nullptr, options.follow);
        if (found.empty()) known(path, "no TGA, BMP, PNG or QIV files under this folder");
        for (const WalkFound& f : found) {
            if (f.passedOver)
                known(utf8Path(f.path), "not followed: " + f.problem, true);
            else if (f.problem.empty())
                lines.push_back(InfoLine{utf8Path(f.path), "", false, false});
            else
                known(utf8Path(f.path), f.problem);
        }
    }
    const int jobs = options.jobs > 0 ? options.jobs : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const bool allRead = describeInOrder(lines, jobs);
    std::fflush(stdout);
    return allRead && !std::ferror(stdout) ? 0 : 1;
}
