/*
 * Keeps finished results as files in a shared folder, each named by a digest of what went into it.
 * A caller makes the key, then looks it up: a hit hands back a stream standing at the result's
 * first byte, which is copied once into an uncommitted output while its digest is taken. After a
 * miss, a newly made result is copied in under a temporary name and renamed. Nothing is held in
 * memory between calls; the folder is the only shared state, and an entry's modification time is
 * its last use, which trimming sorts by.
 */
#include "qivtool/result_cache.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <random>
#include <system_error>
#include <vector>

#include "convert/qiv_format.h"
#include "platform/native_path.h"
#include "platform/output_file.h"

namespace fs = std::filesystem;

namespace {

// An entry: a header of this many bytes (its lines padded with line ends),
// then the result's bytes, so that they lie on a block of their own.
constexpr std::size_t kHeaderBytes = 4096;
constexpr const char* kEnding = ".qivcache";
constexpr std::size_t kPiece = 256u << 10;

// A key starting "3f" lies in the subfolder "3f", which spreads the entries over up to 256
// folders. Callers check the key with isHexKey first, so it holds no separator that could lead out
// of the cache folder.
fs::path entryPath(const ResultCache& cache, const std::string& key) {
    return nativePath(cache.folder) / nativePath(key.substr(0, 2)) / nativePath(key + kEnding);
}

// The CRC-32 of the bytes [from, to) of a stream, fed a piece at a time.
struct RangeCheck {
    std::uint64_t from = 0, to = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    // Takes the part of a piece that overlaps the range; `at` is the piece's offset in the stream.
    // For the range [100, 500), a piece of 256 bytes at 256 gives its first 244 bytes. Pieces must
    // come in stream order, since the CRC carries on from one to the next.
    void take(const std::uint8_t* piece, std::size_t size, std::uint64_t at) {
        const std::uint64_t start = std::max(from, at), end = std::min(to, at + size);
        if (start < end) crc = crc32(crc, piece + (start - at), static_cast<uInt>(end - start));
    }
};

bool isHexKey(const std::string& text) {
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

std::string resultCacheKey(const ContentDigest& picture, const ContentDigest* mask, const std::string& shaping,
                           int format) {
    // The first line versions the key: changing it puts every older entry out of reach. Line ends
    // keep neighbouring fields from running together, and "-" keeps a result without a mask apart
    // from one with a mask.
    const std::string what = "qivtool result 1\n" + digestText(picture) + "\n" + (mask ? digestText(*mask) : "-") +
                             "\n" + shaping + "\n" + std::to_string(format) + "\n";
    return digestText(digestOfBytes(what.data(), what.size()));
}

bool findCachedResult(const ResultCache& cache, const std::string& key, CachedResult& found) {
    if (cache.folder.empty() || !isHexKey(key)) return false;
    const fs::path path = entryPath(cache, key);
    CachedResult entry;
    std::ifstream& in = entry.in;
    in.open(path, std::ios::binary);
    if (!in) return false;
    // A file shorter than the header is a miss.
    std::string header(kHeaderBytes, '\0');
    if (!in.read(header.data(), static_cast<std::streamsize>(header.size()))) return false;
    entry.path = utf8Path(path);
    char digest[40] = {}, kind[16] = {}, order[8] = {};
    unsigned long long bytes = 0;
    int width = -1, height = -1;
    // The field widths leave room for the terminating null in each array. All six fields must
    // match: a kind that is empty, holds a space or is longer than 15 characters stops the match
    // before `order`, and the entry is a miss. The byte count must also agree with the width and
    // height, because the copy relies on it later.
    if (std::sscanf(header.c_str(), "qivtool cache 1\ndigest %32s\nbytes %llu\nwidth %d\nheight %d\nkind %15s\norder %7s\n",
                    digest, &bytes, &width, &height, kind, order) != 6 ||
        !digestFrom(digest, entry.digest) || width < 0 || height < 0 ||
        bytes != qivFileSize(width, height) || (std::string(order) != "bgra" && std::string(order) != "rgba"))
        return false;
    // Exactly the header and the bytes it announces; then, where they begin.
    if (!in.seekg(0, std::ios::end) || static_cast<std::uint64_t>(in.tellg()) != kHeaderBytes + bytes ||
        !in.seekg(static_cast<std::streamoff>(kHeaderBytes)))
        return false;
    entry.bytes = bytes;
    entry.width = width;
    entry.height = height;
    entry.kind = kind;
    entry.order = order;
    // Assigned only once everything holds, so a miss leaves the caller's `found` as it was.
    found = std::move(entry);
    return true;
}

// The digest is known only after the last byte, so the bytes reach `file` before they are proven.
// After false, `file` may hold part of a result or a damaged one and must not be committed. The
// entry's stream is used up here: once it is closed, a second call returns false at the first
// check.
bool writeCachedResult(CachedResult& found, const SourceImage& picture, const SourceImage* mask,
                       const char* path, OutputFile& file, QivRowChecks& checks, std::string& why) {
    std::ifstream& in = found.in;
    if (!in.is_open()) return false;
    if (createQivFile(picture, mask, path, file, &why) != QivWrite::Written) return false;
    DigestStream digest;
    if (!startDigest(digest)) return false;
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(found.width) * 4;
    // At 4 bytes a pixel, a result 100 pixels wide has rows of 400 bytes: the first follows the
    // file header, the last ends with the file. With a single row both ranges are the same.
    RangeCheck first{kQivHeaderSize, kQivHeaderSize + rowBytes}, last{found.bytes - rowBytes, found.bytes};
    std::unique_ptr<std::uint8_t[]> piece(new (std::nothrow) std::uint8_t[kPiece]);
    if (!piece) return false;
    for (std::uint64_t at = 0; at < found.bytes;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, found.bytes - at));
        if (!in.read(reinterpret_cast<char*>(piece.get()), static_cast<std::streamsize>(n))) return false;
        addToDigest(digest, piece.get(), n);
        first.take(piece.get(), n, at);
        last.take(piece.get(), n, at);
        if (!writeOutputFile(file, piece.get(), n)) {
            why = file.error;
            return false;
        }
        at += n;
    }
    in.close();  // (Windows removes no file open here)
    if (!sameDigest(finishDigest(digest), found.digest)) {
        // Damaged: a miss, and gone, so that the next run stores it anew.
        std::error_code error;
        fs::remove(nativePath(found.path), error);
        return false;
    }
    checks = {};
    // Without pixels there are no rows to check, so the row checks are marked unknown.
    checks.known = found.width > 0 && found.height > 0;
    checks.first = static_cast<std::uint32_t>(first.crc);
    checks.last = static_cast<std::uint32_t>(last.crc);
    checks.digest = found.digest;
    // Used now: the last to be trimmed.
    std::error_code error;
    fs::last_write_time(nativePath(found.path), fs::file_time_type::clock::now(), error);
    return true;
}

void storeCachedResult(const ResultCache& cache, const std::string& key, const std::string& resultPath,
                       const ContentDigest& digest, const std::string& kind, const std::string& order) {
    if (cache.folder.empty() || !isHexKey(key) || !digest.known) return;
    std::error_code error;
    const fs::path final = entryPath(cache, key);
    // Saves the copy in the common case only; another run may still store the same key before the
    // rename below.
    if (fs::exists(final, error)) return;
    std::ifstream in(nativePath(resultPath), std::ios::binary);
    std::uint8_t head[kQivHeaderSize];
    if (!in || !in.read(reinterpret_cast<char*>(head), kQivHeaderSize)) return;
    const QivHeader header = decodeQivHeader(head);
    const std::uint64_t bytes = qivFileSize(header.width, header.height);
    // Temporaries live inside the cache folder, so that the rename normally stays on one file
    // system. A folder that cannot be made shows up as a failed open further down.
    const fs::path temporaries = nativePath(cache.folder) / "tmp";
    fs::create_directories(temporaries, error);
    fs::create_directories(final.parent_path(), error);
    std::random_device random;
    char name[96];
    // Two random numbers keep runs that store the same key at once from writing into one file.
    std::snprintf(name, sizeof name, "%s.%08x%08x.part", key.c_str(), random(), random());
    const fs::path temporary = temporaries / name;
    bool whole = false;
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        std::string text(kHeaderBytes, '\n');
        const int used = std::snprintf(text.data(), text.size(), "qivtool cache 1\ndigest %s\nbytes %llu\nwidth %d\nheight %d\nkind %s\norder %s\n",
                                       digestText(digest).c_str(), static_cast<unsigned long long>(bytes), header.width,
                                       header.height, kind.c_str(), order.c_str());
        // snprintf leaves a null byte after its text; a line end takes its place, so the header is
        // text to its end.
        if (used > 0 && static_cast<std::size_t>(used) < text.size()) text[static_cast<std::size_t>(used)] = '\n';
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // The result's bytes, checked as they are copied: a result changed
        // since it was made is not stored.
        DigestStream check;
        std::unique_ptr<std::uint8_t[]> piece(new (std::nothrow) std::uint8_t[kPiece]);
        whole = out.good() && piece && startDigest(check);
        if (whole) addToDigest(check, head, kQivHeaderSize);
        if (whole) out.write(reinterpret_cast<const char*>(head), kQivHeaderSize);
        // Starts after the result's own header, which has been digested and written already. A
        // result shorter than that header implies fails its read and is not stored.
        for (std::uint64_t at = kQivHeaderSize; whole && at < bytes;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, bytes - at));
            whole = static_cast<bool>(in.read(reinterpret_cast<char*>(piece.get()), static_cast<std::streamsize>(n)));
            if (whole) {
                addToDigest(check, piece.get(), n);
                out.write(reinterpret_cast<const char*>(piece.get()), static_cast<std::streamsize>(n));
                whole = out.good();
            }
            at += n;
        }
        whole = whole && sameDigest(finishDigest(check), digest);
        // Closing writes out what is still buffered and can fail, so the stream is judged only
        // afterwards.
        out.close();
        whole = whole && !out.fail();
    }
    // Replaces an entry that another run put there meanwhile. A successful rename also clears
    // `error`, so an earlier failure to make a folder does not count below.
    if (whole) fs::rename(temporary, final, error);
    if (!whole || error) fs::remove(temporary, error);
}

void trimResultCache(const ResultCache& cache) {
    if (cache.folder.empty() || cache.most == 0) return;
    struct Entry {
        fs::file_time_type used;
        std::uint64_t size;
        fs::path path;
    };
    std::vector<Entry> entries;
    std::uint64_t total = 0;
    const auto dayAgo = fs::file_time_type::clock::now() - std::chrono::hours(24);
    std::error_code error;
    // An error in the walk ends it, and trimming goes on with the entries seen so far. Errors on
    // single files go to `each` instead: a file another run has just removed is skipped.
    for (fs::recursive_directory_iterator it(nativePath(cache.folder), error), end; !error && it != end;
         it.increment(error)) {
        std::error_code each;
        if (!it->is_regular_file(each)) continue;
        const fs::path path = it->path();
        const fs::file_time_type used = it->last_write_time(each);
        if (each) continue;
        if (path.extension() == ".part") {
            // Left by a run that died: no live run writes one for a day.
            if (used < dayAgo) fs::remove(path, each);
            continue;
        }
        if (path.extension() != kEnding) continue;
        // The size of the whole file, header included, so the bound covers what entries really
        // take.
        const std::uint64_t size = it->file_size(each);
        if (each) continue;
        entries.push_back({used, size, path});
        total += size;
    }
    if (total <= cache.most) return;
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.used < b.used; });
    for (const Entry& entry : entries) {
        if (total <= cache.most) break;
        std::error_code each;
        // Only files removed here lower the total; one that stays still counts, and the next
        // oldest goes too. With a bound of 100 and entries of 60, 50 and 40, oldest first,
        // removing the 60 leaves 90 and the loop stops.
        if (fs::remove(entry.path, each)) total -= entry.size;
    }
}

// Units are powers of 1024 in either case: "20GiB" loses its B, then its I, and "G" shifts 20 by
// 30 bits. `bytes` is set only on success.
bool parseCacheSize(const std::string& text, std::uint64_t& bytes) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // Fifteen digits always fit 64 bits, so stoull cannot throw.
    if (digits == 0 || digits > 15) return false;
    std::uint64_t value = std::stoull(text.substr(0, digits));
    std::string unit = text.substr(digits);
    for (char& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!unit.empty() && unit.back() == 'B') unit.pop_back();
    if (unit.size() == 2 && unit[1] == 'I') unit.pop_back();  // "GiB"
    int shift = 0;
    if (unit == "K") shift = 10;
    else if (unit == "M") shift = 20;
    else if (unit == "G") shift = 30;
    else if (unit == "T") shift = 40;
    else if (!unit.empty()) return false;
    // Refuses what the shift would push out of 64 bits: 16777215T passes, 16777216T does not.
    if (value > (UINT64_MAX >> shift)) return false;
    bytes = value << shift;
    return true;
}
