#include "qivtool/sheet_command.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <thread>

#include <zlib.h>

#include "common/count_text.h"
#include "convert/picture_kinds.h"
#include "convert/qiv_format.h"
#include "platform/byte_source.h"
#include "platform/file_stamp.h"
#include "platform/folders.h"
#include "platform/native_path.h"
#include "platform/output_file.h"
#include "qivtool/console_text.h"
#include "qivtool/convert_plan.h"
#include "common/escaped_text.h"
#include "qivtool/picture_walk.h"
#include "qivtool/png_writer.h"
#include "convert/run_record.h"
#include "qivtool/sheet_page.h"

namespace fs = std::filesystem;

namespace {

constexpr int kThumbSide = 256;
// Results up to this many pixels (and rows this wide) get PNGs of their own
// for the full view: one with alpha, one of the colour channels alone.
constexpr std::uint64_t kFullViewPixels = 4096ull * 4096ull;
constexpr std::uint64_t kFullViewWidth = 65536;

// sRGB to linear light, and back: tables made when a sheet first needs
// them, not at every start of the tool.
struct Linear {
    // Indexed by the sRGB byte, giving 0.0 to 1.0. Byte 128 gives about 0.216, not 0.5, which is
    // why averaging the bytes themselves would darken fine detail.
    float value[256];
    Linear() {
        for (int i = 0; i < 256; ++i) {
            const float c = static_cast<float>(i) / 255.0f;
            // The sRGB curve is a straight line near black and a power above it: bytes 0 to 10
            // take the line (10 / 255 is 0.0392), bytes from 11 up the power.
            value[i] = c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
        }
    }
};
const float* linearOf() {
    // A local static is built once even when several worker threads get here together, so no lock
    // is needed.
    static const Linear table;
    return table.value;
}

// Linear light back to sRGB, through a table of 65536 steps (within half
// a step of the exact value at 8 bits).
struct Encoded {
    // Indexed by linear light times 65535. The curve is steep near black, so a short table would
    // not do: with 256 steps the first one above zero would already be byte 13, and the darks
    // would band.
    std::uint8_t value[65536];
    Encoded() {
        for (int i = 0; i < 65536; ++i) {
            const float v = static_cast<float>(i) / 65535.0f;
            const float c = v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
            value[i] = static_cast<std::uint8_t>(std::lround(std::clamp(c, 0.0f, 1.0f) * 255.0f));
        }
    }
};
const std::uint8_t* encodedOf() {
    static const Encoded table;
    return table.value;
}

std::uint8_t fromLinear(float v) {
    // The clamp keeps the index inside the table when float rounding takes an average just past 1,
    // and adding 0.5 rounds to the nearest step. An even mix of black and white is 0.5, index
    // 32768, byte 188.
    return encodedOf()[static_cast<int>(std::clamp(v, 0.0f, 1.0f) * 65535.0f + 0.5f)];
}

// Gives a name of 16 hex digits, so that a shown name with folders in it can serve as a plain file
// name. It must give the same answer from run to run, because the next sheet finds its thumbnails
// by it.
std::string hashName(const std::string& text) {
    std::uint64_t hash = 14695981039346656037ull;
    // The cast matters for bytes above 127: with a signed char they would be sign-extended and
    // give another hash than on a platform where char is unsigned.
    for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    char name[24];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
    return name;
}

// What the sheet knows of one result.
struct SheetEntry {
    std::string path;  // as found
    std::string name;  // as shown
    FileStamp stamp;
    std::int32_t width = 0, height = 0;
    std::string error;  // why it could not be looked at
    std::string thumb;  // the thumbnail's file in the files' folder
    std::string full;   // the full view's file (the thumbnail where it is full size); empty: none
    std::string colours;  // the full view's colour channels alone (alpha off); empty: none
    int thumbWidth = 0, thumbHeight = 0;
    int alphaLow = 255, alphaHigh = 0;
    std::string order;  // "bgra" or "rgba"
    bool recorded = false;
    RecordEntry record;
    std::vector<std::string> problems;
    bool reused = false;  // the thumbnail from an earlier sheet
    bool rowsKnown = false;  // the checks of its first and last rows, as it is now
    std::uint32_t firstRow = 0, lastRow = 0;
};

// CRC-32 of row `y` of a result `width` pixels wide, read 1 MiB at a time.
bool rowCheckOf(ByteSource& file, std::uint64_t width, std::uint64_t y, std::uint32_t& check) {
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(width * 4, 1u << 20)));
    uLong sum = crc32(0L, Z_NULL, 0);
    for (std::uint64_t from = 0; from < width * 4; from += piece.size()) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), width * 4 - from));
        if (!readBytes(file, kQivHeaderSize + y * width * 4 + from, n, piece.data())) return false;
        sum = crc32(sum, piece.data(), static_cast<uInt>(n));
    }
    check = static_cast<std::uint32_t>(sum);
    return true;
}

// The full view's two PNGs, encoded a row at a time as the result is read:
// red, green, blue and alpha; and the colour channels alone, exactly as
// stored (a browser that draws a picture with its alpha has lost the
// colours of transparent pixels).
struct FullView {
    std::unique_ptr<OutputFile> files[2];
    PngStream png[2];
    std::vector<std::uint8_t> rows[2];  // a row of each
};

bool toOutputFile(void* file, const char* bytes, std::size_t size) {
    return writeOutputFile(*static_cast<OutputFile*>(file), bytes, size);
}

// Begins the full view's files at `paths`.
bool beginFullView(FullView& view, std::uint32_t width, std::uint32_t height, const std::string (&paths)[2]) {
    for (int i = 0; i < 2; ++i) {
        view.rows[i].resize(static_cast<std::size_t>(width) * (i == 0 ? 4 : 3));
        view.files[i] = std::make_unique<OutputFile>();
        if (!createOutputFile(*view.files[i], paths[i].c_str(), nullptr, 0) ||
            !beginPng(view.png[i], width, height, i == 0 ? 4 : 3, toOutputFile, view.files[i].get()))
            return false;
    }
    return true;
}

bool endFullView(FullView& view) { return endPng(view.png[0]) && endPng(view.png[1]); }

// The thumbnail (a box filter in linear light, colours weighted by their
// alpha) and the alpha's range, read a band of rows at a time; with
// `full`, the full view's rows given to its PNGs as they are read.
bool makeThumbnail(ByteSource& file, SheetEntry& e, bool redFirst, std::vector<std::uint8_t>& thumb, FullView* full) {
    const std::uint64_t w = static_cast<std::uint64_t>(e.width), h = static_cast<std::uint64_t>(e.height);
    const std::uint64_t box = std::max<std::uint64_t>(1, (std::max(w, h) + kThumbSide - 1) / kThumbSide);
    const std::uint64_t tw = (w + box - 1) / box, th = (h + box - 1) / box;
    e.thumbWidth = static_cast<int>(tw);
    e.thumbHeight = static_cast<int>(th);
    thumb.assign(static_cast<std::size_t>(tw * th * 4), 0);
    std::vector<float> sums(static_cast<std::size_t>(tw * 4));  // alpha-weighted linear colour, and alpha
    std::vector<std::uint64_t> counts(static_cast<std::size_t>(tw));
    // Rows of up to 65536 pixels are read several at a time (about 1 MiB a
    // read); a wider row a piece at a time: memory follows the thumbnail's
    // width, whatever the result's shape (16777216 x 1 included).
    constexpr std::uint64_t kPiecePixels = 1 << 16;
    const std::uint64_t rowsARead = w <= kPiecePixels ? std::min(h, std::max<std::uint64_t>(1, (1u << 20) / (w * 4))) : 1;
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min(w, kPiecePixels) * 4 * rowsARead));
    std::uint64_t readFrom = 0, readRows = 0;  // the rows in `piece`, where whole rows are read
    const int r = redFirst ? 0 : 2, b = redFirst ? 2 : 0;
    const float* linear = linearOf();
    for (std::uint64_t ty = 0; ty < th; ++ty) {
        const std::uint64_t first = ty * box, count = std::min(box, h - first);
        std::fill(sums.begin(), sums.end(), 0.0f);
        std::fill(counts.begin(), counts.end(), 0);
        for (std::uint64_t y = first; y < first + count; ++y) {
            for (std::uint64_t from = 0; from < w; from += kPiecePixels) {
                const std::uint64_t n = std::min(kPiecePixels, w - from);
                const std::uint8_t* at = piece.data();
                if (w > kPiecePixels) {
                    if (!readBytes(file, kQivHeaderSize + (y * w + from) * 4, static_cast<std::size_t>(n * 4), piece.data())) {
                        e.error = "cannot be read to its end";
                        return false;
                    }
                } else {
                    if (y >= readFrom + readRows) {
                        readFrom = y;
                        readRows = std::min(rowsARead, h - y);
                        if (!readBytes(file, kQivHeaderSize + y * w * 4, static_cast<std::size_t>(readRows * w * 4), piece.data())) {
                            e.error = "cannot be read to its end";
                            return false;
                        }
                    }
                    at = piece.data() + (y - readFrom) * w * 4;
                }
                for (std::uint64_t i = 0; i < n; ++i) {
                    const std::uint8_t* p = at + 4 * i;
                    const std::uint64_t x = from + i;
                    e.alphaLow = std::min<int>(e.alphaLow, p[3]);
                    e.alphaHigh = std::max<int>(e.alphaHigh, p[3]);
                    if (full) {
                        std::uint8_t* out = full->rows[0].data() + x * 4;
                        out[0] = p[r];
                        out[1] = p[1];
                        out[2] = p[b];
                        out[3] = p[3];
                        std::uint8_t* colour = full->rows[1].data() + x * 3;
                        colour[0] = p[r];
                        colour[1] = p[1];
                        colour[2] = p[b];
                    }
                    if (box == 1) {
                        // Full size already: the pixels as they are, red first.
                        std::uint8_t* out = &thumb[static_cast<std::size_t>((y * tw + x) * 4)];
                        out[0] = p[r];
                        out[1] = p[1];
                        out[2] = p[b];
                        out[3] = p[3];
                        continue;
                    }
                    const float a = static_cast<float>(p[3]) / 255.0f;
                    float* s = &sums[static_cast<std::size_t>(x / box * 4)];
                    s[0] += a * linear[p[r]];
                    s[1] += a * linear[p[1]];
                    s[2] += a * linear[p[b]];
                    s[3] += a;
                    counts[static_cast<std::size_t>(x / box)] += 1;
                }
            }
            if (full && (!addPngRows(full->png[0], full->rows[0].data(), 1) ||
                         !addPngRows(full->png[1], full->rows[1].data(), 1)))
                full = nullptr;  // the full view is left out; the thumbnail goes on
        }
        for (std::uint64_t tx = 0; box > 1 && tx < tw; ++tx) {
            const float* s = &sums[static_cast<std::size_t>(tx * 4)];
            std::uint8_t* out = &thumb[static_cast<std::size_t>((ty * tw + tx) * 4)];
            if (s[3] > 0) {
                out[0] = fromLinear(s[0] / s[3]);
                out[1] = fromLinear(s[1] / s[3]);
                out[2] = fromLinear(s[2] / s[3]);
            }
            out[3] = static_cast<std::uint8_t>(std::lround(255.0f * s[3] / static_cast<float>(counts[static_cast<std::size_t>(tx)])));
        }
    }
    return true;
}

// A file the sheet makes beside the page, written and not yet committed:
// the worker commits its files in groups.
enum class Role { Thumb, Full, Colours };
struct Made {
    std::unique_ptr<OutputFile> file;
    Role role;
};

// The file at `path` made and written, not yet committed.
bool writeUncommitted(OutputFile& out, const std::string& path, const std::string& bytes, std::string& why) {
    if (createOutputFile(out, path.c_str(), nullptr, 0) && writeOutputFile(out, bytes.data(), bytes.size())) return true;
    why = out.error;
    return false;
}

bool writeUncommitted(const std::string& path, const std::string& bytes, Role role, std::vector<Made>& made,
                      std::string& why) {
    auto out = std::make_unique<OutputFile>();
    if (!writeUncommitted(*out, path, bytes, why)) return false;
    made.push_back({std::move(out), role});
    return true;
}

bool writeFileWhole(const std::string& path, const std::string& bytes, std::string& why) {
    OutputFile out;
    if (!writeUncommitted(out, path, bytes, why)) return false;
    if (commitOutputFile(out)) return true;
    why = out.error;
    return false;
}

// Looks at one result: its header and length, its order, its thumbnail
// (made again only when the result changed since the last sheet), and what
// its record says.
void lookAt(SheetEntry& e, const SheetOptions& options, const std::string& files, RecordFinder& records,
            const std::map<std::string, std::string>& earlier, std::string& manifestLine, std::vector<Made>& made) {
    e.recorded = findRecordedResult(records, e.path, e.record);
    e.order = !options.order.empty() ? options.order : e.recorded ? resultOrder(e.record) : "bgra";
    ByteSource file;
    std::string why;
    if (!openByteSource(file, e.path.c_str(), &why)) {
        e.error = "cannot be read: " + why;
        return;
    }
    std::uint8_t header[kQivHeaderSize] = {};
    const bool read = file.size >= kQivHeaderSize && readBytes(file, 0, kQivHeaderSize, header);
    const QivHeader h = decodeQivHeader(header);
    if (!read || !h.magic) {
        e.error = "not a QIV file";
        return;
    }
    e.width = h.width;
    e.height = h.height;
    const std::uint64_t pixels = h.pixels();
    const std::uint32_t lengthField = h.length;
    const std::string shape = std::to_string(e.width) + " x " + std::to_string(e.height);
    if (file.size != kQivHeaderSize + pixels * 4)
        e.problems.push_back("its length is not its header's: " + std::to_string(file.size) + " bytes, the header " +
                             shape + " (" + std::to_string(kQivHeaderSize + pixels * 4) + " bytes)");
    // The header's own length of the pixels, against what its size makes.
    if (lengthField != static_cast<std::uint32_t>(pixels * 4))
        e.problems.push_back("its header's length field says " + std::to_string(lengthField) + " bytes of pixels, its " +
                             shape + " pixels " + std::to_string(pixels * 4));
    if (file.size != kQivHeaderSize + pixels * 4) {
        if (file.size < kQivHeaderSize + pixels * 4) {
            e.error = "shorter than its header says";
            return;
        }
    }
    if (pixels == 0) {
        e.error = "no pixels";
        return;
    }
    // Its first and last rows, against what its record says they were made.
    if (e.recorded && e.record.hasRowChecks) {
        const std::uint64_t w = static_cast<std::uint64_t>(e.width), h = static_cast<std::uint64_t>(e.height);
        e.rowsKnown = rowCheckOf(file, w, 0, e.firstRow) && rowCheckOf(file, w, h - 1, e.lastRow);
    }
    // The thumbnail's name from the result's whole path: two results of one
    // card name (two trees' out/hero.qiv) never share one.
    std::error_code noPath;
    const std::string base = hashName(utf8Path(fs::absolute(nativePath(e.path), noPath).lexically_normal()));
    e.thumb = base + ".png";
    const bool small = e.width <= kThumbSide && e.height <= kThumbSide;
    const bool fullView = !small && pixels <= kFullViewPixels && static_cast<std::uint64_t>(e.width) <= kFullViewWidth;
    e.full = fullView ? base + "-full.png" : small ? e.thumb : "";
    // The colour channels alone, where there is a full view and the result
    // is not opaque (its colours are then as its picture shows them).
    const std::string colours = fullView || small ? base + "-colours.png" : "";
    const fs::path folder = nativePath(files);
    // "size modified order thumbWidth thumbHeight alphaLow alphaHigh" of the earlier sheet.
    char stampText[96];
    std::snprintf(stampText, sizeof stampText, "%llu %lld %s", static_cast<unsigned long long>(e.stamp.size),
                  static_cast<long long>(e.stamp.modified), e.order.c_str());
    const auto before = earlier.find(base);
    const auto reusable = [&] {
        if (before == earlier.end() || before->second.rfind(stampText, 0) != 0 ||
            std::sscanf(before->second.c_str() + std::strlen(stampText), " %d %d %d %d", &e.thumbWidth,
                        &e.thumbHeight, &e.alphaLow, &e.alphaHigh) != 4)
            return false;
        e.colours = e.alphaLow == 255 ? "" : colours;
        return fs::exists(folder / e.thumb) && (e.full.empty() || fs::exists(folder / e.full)) &&
               (e.colours.empty() || fs::exists(folder / e.colours));
    };
    if (reusable()) {
        e.reused = true;
    } else {
        // Made anew: what an earlier sheet's line said is forgotten.
        e.alphaLow = 255;
        e.alphaHigh = 0;
        e.colours = colours;
        std::vector<std::uint8_t> thumb;
        std::unique_ptr<FullView> view;
        // Memory that runs out is this card's failure, said on it.
        try {
            if (fullView) {
                view = std::make_unique<FullView>();
                const std::string paths[2] = {utf8Path(folder / e.full), utf8Path(folder / e.colours)};
                if (!beginFullView(*view, static_cast<std::uint32_t>(e.width), static_cast<std::uint32_t>(e.height), paths))
                    view.reset();
            }
            if (!makeThumbnail(file, e, e.order == "rgba", thumb, view.get())) return;
        } catch (const std::bad_alloc&) {
            e.error = "out of memory for its thumbnail";
            return;
        }
        std::string png;
        if (!encodePng(thumb.data(), e.thumbWidth, e.thumbHeight, 4, png) ||
            !writeUncommitted(utf8Path(folder / e.thumb), png, Role::Thumb, made, why)) {
            e.error = "its thumbnail cannot be written: " + why;
            return;
        }
        if (e.alphaLow == 255) {
            // Opaque: its colours are as its picture shows them (a full
            // view's file of them is dropped uncommitted).
            e.colours.clear();
        } else if (small) {
            // The thumbnail is the picture: its colour channels alone beside it.
            std::vector<std::uint8_t> rgb(thumb.size() / 4 * 3);
            for (std::size_t i = 0, j = 0; i < thumb.size(); i += 4, j += 3) std::memcpy(&rgb[j], &thumb[i], 3);
            std::string encoded;
            const bool isEncoded = encodePng(rgb.data(), e.thumbWidth, e.thumbHeight, 3, encoded);
            if (!isEncoded || !writeUncommitted(utf8Path(folder / e.colours), encoded, Role::Colours, made, why))
                e.colours.clear();
        }
        if (fullView && (!view || !endFullView(*view))) {
            e.full.clear();
            e.colours.clear();
        } else if (fullView) {
            made.push_back({std::move(view->files[0]), Role::Full});
            if (!e.colours.empty()) made.push_back({std::move(view->files[1]), Role::Colours});
        }
    }
    char line[200];
    std::snprintf(line, sizeof line, "%s %s %d %d %d %d\n", base.c_str(), stampText, e.thumbWidth, e.thumbHeight,
                  e.alphaLow, e.alphaHigh);
    manifestLine = line;
}

// The problems one result shows beside the others.
void markProblems(std::vector<SheetEntry>& entries, const SheetOptions& options) {
    std::size_t bgra = 0, rgba = 0;
    for (const SheetEntry& e : entries)
        if (e.recorded && e.error.empty()) (resultOrder(e.record) == "rgba" ? rgba : bgra) += 1;
    const fs::path::string_type suffix = nativePath(options.maskSuffix).native();
    for (SheetEntry& e : entries) {
        if (!e.error.empty()) continue;
        const bool masked = e.recorded && !e.record.mask.path.empty();
        if (masked && e.alphaHigh == 0) e.problems.push_back("its alpha is 0 everywhere, though a mask was given");
        if (masked && e.alphaLow == 255) e.problems.push_back("its alpha is 255 everywhere, though a mask was given");
        fs::path::string_type picture;
        if (maskedStem(nativePath(e.path), suffix, picture))
            e.problems.push_back("a mask converted as a picture: it did not pair (its name ends in " +
                                 options.maskSuffix + ")");
        if (e.recorded && bgra > 0 && rgba > 0) {
            const bool red = resultOrder(e.record) == "rgba";
            // A BMP's result is red first unless --order said otherwise.
            const std::string bmp = e.record.kind == "BMP" ? " (its picture a BMP)" : "";
            if (red && rgba <= bgra)
                e.problems.push_back("red first" + bmp + ", beside " + countText(bgra, "result", "results") + " blue first");
            if (!red && bgra < rgba)
                e.problems.push_back("blue first, beside " + countText(rgba, "result", "results") + " red first");
        }
        // Its rows the other way from those qivtool made: written since by
        // another tool (qivconv keeps a top-first TGA's rows as stored).
        // Told from the result and its record alone, however the tree was
        // copied and wherever the sheet runs; a picture is never opened.
        if (e.rowsKnown && e.record.firstRowCheck != e.record.lastRowCheck && e.firstRow == e.record.lastRowCheck &&
            e.lastRow == e.record.firstRowCheck)
            e.problems.push_back("upside down: written since by another tool, its rows the other way from those "
                                 "qivtool made of " + e.record.picture.path);
    }
}

}  // namespace

int makeSheet(const SheetOptions& options) {
    const fs::path page = nativePath(options.output);
    fs::path filesFolder = page;
    filesFolder.replace_extension();
    filesFolder += "_files";
    const std::string files = utf8Path(filesFolder);
    std::string why;
    if (!makeFolders(files, why)) {
        printText(stderr, "qivtool sheet: %s cannot be made: %s\n", files.c_str(), why.c_str());
        return 1;
    }
    // The results, in the order given (a folder's sorted).
    std::vector<SheetEntry> entries;
    std::vector<std::string> paths;
    for (const std::string& argument : options.paths)
        if (!expandArgument(argument, paths)) printText(stderr, "qivtool sheet: %s: no file matches this pattern\n", argument.c_str());
    for (const std::string& path : paths) {
        if (!isFolder(path)) {
            SheetEntry e;
            e.path = e.name = path;
            entries.push_back(std::move(e));
            continue;
        }
        std::vector<WalkFound> found;
        walkFolder(nativePath(path), isResultName, found);
        std::error_code noRoot;
        const fs::path root = fs::canonical(nativePath(path), noRoot);
        for (WalkFound& f : found) {
            SheetEntry e;
            e.path = utf8Path(f.path);
            // Named by the path as given, so that two trees' cards stay apart.
            e.name = utf8Path(nativePath(path) / f.relative);
            // What is no result gets a card that says what it is, as
            // convert's walk gives it a line: a pipe, a broken link, a link
            // to a folder (not followed), and a link that leads out of the
            // tree (not followed either: the sheet shows the tree given).
            if (f.passedOver) e.error = "a symbolic link to a folder: not followed";
            else if (!f.problem.empty()) e.error = f.problem;
            else if (f.throughLink) {
                std::error_code noTarget;
                const fs::path target = fs::canonical(f.path, noTarget);
                const auto [rootEnd, targetAt] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
                if (noRoot || noTarget || rootEnd != root.end())
                    e.error = "a symbolic link that leads out of " + path + ": not followed";
            }
            entries.push_back(std::move(e));
        }
    }
    // The thumbnails of the sheet before: "name size modified order ..." a line.
    std::map<std::string, std::string> earlier;
    if (std::FILE* f = std::fopen(utf8Path(filesFolder / "index.txt").c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            const std::string text = line;
            const std::size_t space = text.find(' ');
            if (space != std::string::npos) earlier[text.substr(0, space)] = text.substr(space + 1);
        }
        std::fclose(f);
    }
    RecordFinder records;
    std::vector<std::string> manifest(entries.size());
    std::atomic<std::size_t> next{0};
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads = std::min<std::size_t>(entries.size(), options.jobs > 0 ? options.jobs : cores);
    const auto work = [&] {
        // The thread's files are made durable and named in groups (one
        // flush of the file system for many), as convert's results are.
        OutputGroup group;
        startOutputGroup(group, threads);
        std::vector<std::pair<std::size_t, Made>> waiting;  // an entry and its file, in the group
        const auto commit = [&] {
            if (waiting.empty()) return;
            std::unique_ptr<bool[]> committed(new bool[waiting.size()]);
            commitOutputGroup(group, committed.get());
            for (std::size_t k = 0; k < waiting.size(); ++k) {
                if (committed[k]) continue;
                SheetEntry& e = entries[waiting[k].first];
                const Made& m = waiting[k].second;
                if (m.role == Role::Thumb) {
                    if (e.error.empty()) e.error = "its thumbnail cannot be written: " + m.file->error;
                    manifest[waiting[k].first].clear();
                } else {
                    e.full.clear();
                    e.colours.clear();
                }
            }
            waiting.clear();
        };
        std::vector<Made> made;
        for (std::size_t i; (i = next.fetch_add(1)) < entries.size();) {
            const auto began = std::chrono::steady_clock::now();
            made.clear();
            if (entries[i].error.empty()) {
                entries[i].stamp = stampOfPath(entries[i].path.c_str());
                lookAt(entries[i], options, files, records, earlier, manifest[i], made);
            }
            if (group.files.size() + made.size() > group.limit) commit();
            for (Made& m : made) {
                addToOutputGroup(group, *m.file, began);
                waiting.emplace_back(i, std::move(m));
            }
            if (outputGroupIsDue(group)) commit();
        }
        commit();
    };
    std::vector<std::thread> workers;
    for (std::size_t t = 1; t < threads; ++t) workers.emplace_back(work);
    work();
    for (std::thread& t : workers) t.join();
    markProblems(entries, options);

    // The page, then the index of thumbnails for the next sheet.
    std::vector<SheetItem> items;
    items.reserve(entries.size());
    std::size_t made = 0, problems = 0;
    for (const SheetEntry& e : entries) {
        SheetItem item;
        item.name = e.name;
        item.width = e.width;
        item.height = e.height;
        item.bytes = e.stamp.size;
        // A card that failed shows no picture of its own.
        const auto beside = [&](const std::string& name) {
            return name.empty() || !e.error.empty() ? std::string() : utf8Path(filesFolder.filename()) + "/" + name;
        };
        item.thumb = beside(e.thumb);
        item.full = beside(e.full);
        item.colours = beside(e.colours);
        item.thumbWidth = e.thumbWidth;
        item.thumbHeight = e.thumbHeight;
        item.order = e.order;
        item.alphaLow = e.alphaLow;
        item.alphaHigh = e.alphaHigh;
        if (e.recorded) {
            item.picture = e.record.picture.path;
            item.mask = e.record.mask.path;
            item.converted = e.record.converted;
            item.kind = e.record.kind;
        }
        item.problems = e.problems;
        if (!e.error.empty()) item.problems.push_back(e.error);
        problems += item.problems.empty() ? 0 : 1;
        made += e.error.empty() && !e.reused ? 1 : 0;
        items.push_back(std::move(item));
    }
    std::string index;
    for (const std::string& line : manifest) index += line;
    if (!writeFileWhole(utf8Path(page), sheetPage(items), why) ||
        !writeFileWhole(utf8Path(filesFolder / "index.txt"), index, why)) {
        printText(stderr, "qivtool sheet: %s cannot be written: %s\n", options.output.c_str(), why.c_str());
        return 1;
    }
    // A record there that could not be read leaves its cards without what
    // it knows: said, not passed over.
    for (const auto& [folder, found] : records.folders)
        if (found.holdsRecord && !found.record)
            printText(stderr, "qivtool sheet: the record %s cannot be read: %s\n",
                      printableText(utf8Path(nativePath(folder) / kRecordName)).c_str(), printableText(found.why).c_str());
    printText(stdout, "qivtool: a sheet of %s, %s with problems, %s made: %s\n",
              countText(entries.size(), "result", "results").c_str(), std::to_string(problems).c_str(),
              countText(made, "thumbnail", "thumbnails").c_str(), options.output.c_str());
    return 0;
}
