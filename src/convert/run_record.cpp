#include "convert/run_record.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "common/escaped_text.h"
#include "platform/identify_files.h"
#include "platform/native_path.h"

namespace fs = std::filesystem;

namespace {

std::uint32_t crcOf(const char* data, std::size_t size) {
    uLong crc = crc32(0L, Z_NULL, 0);
    while (size > 0) {
        const uInt piece = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(data), piece);
        data += piece;
        size -= piece;
    }
    return static_cast<std::uint32_t>(crc);
}

std::string hex32(std::uint32_t value) {
    char text[12];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
    return text;
}

// Whether `text` is `value` in eight lower-case hex digits, as hex32 writes it.
bool holdsHex32(std::string_view text, std::uint32_t value) {
    if (text.size() != 8) return false;
    for (int k = 7; k >= 0; --k, value >>= 4)
        if (text[static_cast<std::size_t>(k)] != "0123456789abcdef"[value & 15]) return false;
    return true;
}

std::string stampText(const FileStamp& stamp) {
    if (!stamp.known) return "null";
    char text[112];
    std::snprintf(text, sizeof text, "[%llu, %lld, %lld, %llu]", static_cast<unsigned long long>(stamp.size),
                  static_cast<long long>(stamp.modified), static_cast<long long>(stamp.changed),
                  static_cast<unsigned long long>(stamp.file));
    return text;
}

std::string sourceFields(const char* name, const RecordedSource& source) {
    std::string text = "\"";
    text += name;
    text += "\": ";
    text += source.path.empty() ? std::string("null") : jsonString(source.path);
    text += ", \"";
    text += name;
    text += "_stamp\": ";
    text += stampText(source.stamp);
    text += ", \"";
    text += name;
    text += "_check\": ";
    if (source.hasCheck) {
        text += '"';
        text += hex32(source.check);
        text += '"';
    } else {
        text += "null";
    }
    return text;
}

// A line's body (from its "{" to the last field's end) with its checksum
// and its end.
std::string sealed(const std::string& body) { return body + ", \"check\": \"" + hex32(crcOf(body.data(), body.size())) + "\"}\n"; }

// A value of the record's lines: a string, a whole number, null, or a list
// of whole numbers.
struct Value {
    enum Type { Null, String, Number, List } type = Null;
    std::string text;
    long long number = 0;
    std::vector<long long> list;
};

struct Scanner {
    std::string_view s;
    std::size_t i = 0;

    void space() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    }
    bool take(char c) {
        space();
        if (i >= s.size() || s[i] != c) return false;
        ++i;
        return true;
    }
    static void appendUtf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    bool string(std::string& out) {
        if (!take('"')) return false;
        out.clear();
        while (i < s.size()) {
            // The run of plain characters up to the next quote or escape at once.
            std::size_t plain = i;
            while (plain < s.size() && s[plain] != '"' && s[plain] != '\\') ++plain;
            if (plain == s.size()) return false;
            out.append(s, i, plain - i);
            i = plain;
            const char c = s[i++];
            if (c == '"') return true;
            if (i >= s.size()) return false;
            const char e = s[i++];
            switch (e) {
                case '"': case '\\': case '/': out += e; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    if (i + 4 > s.size()) return false;
                    unsigned code = 0;
                    for (int k = 0; k < 4; ++k) {
                        const char h = s[i++];
                        code <<= 4;
                        if (h >= '0' && h <= '9') code |= static_cast<unsigned>(h - '0');
                        else if (h >= 'a' && h <= 'f') code |= static_cast<unsigned>(h - 'a' + 10);
                        else if (h >= 'A' && h <= 'F') code |= static_cast<unsigned>(h - 'A' + 10);
                        else return false;
                    }
                    // A byte that was not UTF-8, as written (surrogateescape).
                    if (code >= 0xDC80 && code <= 0xDCFF) out += static_cast<char>(code - 0xDC00);
                    else if (code >= 0xD800 && code <= 0xDFFF) return false;
                    else appendUtf8(out, code);
                    break;
                }
                default: return false;
            }
        }
        return false;
    }
    bool number(long long& out) {
        space();
        const std::size_t from = i;
        if (i < s.size() && s[i] == '-') ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == from || (i == from + 1 && s[from] == '-') || i - from > 20) return false;
        return std::from_chars(s.data() + from, s.data() + i, out).ec == std::errc();
    }
    bool value(Value& v) {
        space();
        if (i >= s.size()) return false;
        if (s[i] == '"') {
            v.type = Value::String;
            return string(v.text);
        }
        if (s.substr(i, 4) == "null") {
            i += 4;
            v.type = Value::Null;
            return true;
        }
        if (s[i] == '[') {
            ++i;
            v.type = Value::List;
            v.list.clear();
            if (take(']')) return true;
            for (;;) {
                long long n;
                if (!number(n)) return false;
                v.list.push_back(n);
                if (take(']')) return true;
                if (!take(',')) return false;
            }
        }
        v.type = Value::Number;
        return number(v.number);
    }
};

bool stampFrom(const Value& v, FileStamp& stamp) {
    stamp = {};
    if (v.type == Value::Null) return true;
    if (v.type != Value::List || v.list.size() != 4 || v.list[0] < 0 || v.list[3] < 0) return false;
    stamp.known = true;
    stamp.size = static_cast<std::uint64_t>(v.list[0]);
    stamp.modified = v.list[1];
    stamp.changed = v.list[2];
    stamp.file = static_cast<std::uint64_t>(v.list[3]);
    return true;
}

// Eight hex digits, as hex32 writes them (of either case).
bool hex32From(std::string_view text, std::uint32_t& value) {
    const char* end = text.data() + text.size();
    return text.size() == 8 && std::from_chars(text.data(), end, value, 16).ptr == end;
}

bool checkFrom(const Value& v, RecordedSource& source) {
    if (v.type == Value::Null) return true;
    if (v.type != Value::String || !hex32From(v.text, source.check)) return false;
    source.hasCheck = true;
    return true;
}

// A digest's 32 hex digits, or null where none was taken.
bool digestFieldFrom(const Value& v, ContentDigest& digest) {
    if (v.type == Value::Null) return true;
    return v.type == Value::String && digestFrom(v.text, digest);
}

// "xxxxxxxx yyyyyyyy": the first and last rows' checks.
bool rowChecksFrom(const Value& v, RecordEntry& e) {
    const std::string_view text = v.text;
    if (v.type != Value::String || text.size() != 17 || text[8] != ' ' || !hex32From(text.substr(0, 8), e.firstRowCheck) ||
        !hex32From(text.substr(9), e.lastRowCheck))
        return false;
    e.hasRowChecks = true;
    return true;
}

bool textFrom(Value& v, std::string& text, bool nullable) {
    if (v.type == Value::String) {
        text.swap(v.text);
        return true;
    }
    return nullable && v.type == Value::Null;
}

// A whole number that `Number` holds as it is (no negative size).
template <typename Number>
bool numberFrom(const Value& v, Number& number) {
    if (v.type != Value::Number || v.number < 0 ||
        static_cast<unsigned long long>(v.number) > static_cast<unsigned long long>(std::numeric_limits<Number>::max()))
        return false;
    number = static_cast<Number>(v.number);
    return true;
}

// The fields of a line, in the order the tool writes them.
enum class Field { Result, Removed, Picture, PictureStamp, PictureCheck, Mask, MaskStamp, MaskCheck, Options, Format,
                   Width, Height, Kind, Order, Bytes, ResultStamp, RowsCheck, Converted, Follow, PictureDigest,
                   MaskDigest, ResultDigest, PictureKey, MaskKey, Unknown };
constexpr std::string_view kFieldNames[] = {"result", "removed", "picture", "picture_stamp", "picture_check", "mask",
                                            "mask_stamp", "mask_check", "options", "format", "width", "height",
                                            "kind", "order", "bytes", "result_stamp", "rows_check", "converted",
                                            "follow", "picture_digest", "mask_digest", "result_digest",
                                            "picture_key", "mask_key"};

// Which field `key` is: `expected`, the one after the last, is tried first.
Field fieldOf(std::string_view key, int& expected) {
    constexpr int count = static_cast<int>(std::size(kFieldNames));
    for (int k = 0; k < count; ++k) {
        const int at = (expected + k) % count;
        if (kFieldNames[at] == key) {
            expected = at + 1;
            return static_cast<Field>(at);
        }
    }
    return Field::Unknown;
}

// Takes one field of a line into the entry; false for a field of the
// wrong kind. Fields this tool does not know are passed over.
bool takeField(Field field, Value& v, RecordEntry& e, std::string& removed) {
    switch (field) {
        case Field::Result: return textFrom(v, e.result, false);
        case Field::Removed: return textFrom(v, removed, false);
        case Field::Picture: return textFrom(v, e.picture.path, false);
        case Field::PictureStamp: return stampFrom(v, e.picture.stamp);
        case Field::PictureCheck: return checkFrom(v, e.picture);
        case Field::Mask: return textFrom(v, e.mask.path, true);
        case Field::MaskStamp: return stampFrom(v, e.mask.stamp);
        case Field::MaskCheck: return checkFrom(v, e.mask);
        case Field::Options: return textFrom(v, e.options, false);
        case Field::Format: return numberFrom(v, e.format);
        case Field::Width: return numberFrom(v, e.width);
        case Field::Height: return numberFrom(v, e.height);
        case Field::Kind: return textFrom(v, e.kind, false);
        case Field::Order: return textFrom(v, e.order, false);
        case Field::Bytes: return numberFrom(v, e.bytes);
        case Field::ResultStamp: return stampFrom(v, e.resultStamp);
        case Field::RowsCheck: return rowChecksFrom(v, e);
        case Field::Converted: return textFrom(v, e.converted, false);
        case Field::PictureDigest: return digestFieldFrom(v, e.picture.digest);
        case Field::MaskDigest: return digestFieldFrom(v, e.mask.digest);
        case Field::ResultDigest: return digestFieldFrom(v, e.resultDigest);
        case Field::PictureKey: return textFrom(v, e.picture.key, false);
        case Field::MaskKey: return textFrom(v, e.mask.key, false);
        case Field::Follow: {
            int follow = 0;
            if (!numberFrom(v, follow)) return false;
            e.follow = follow != 0;
            return true;
        }
        case Field::Unknown: break;
    }
    return true;
}

// A result key that stays inside the output folder: relative, no "..".
bool isInsideKey(const std::string& key) {
    if (key.empty() || key[0] == '/') return false;
#ifdef _WIN32
    if (key.find('\\') != std::string::npos || key.find(':') != std::string::npos) return false;
#endif
    std::size_t from = 0;
    for (;;) {
        const std::size_t slash = key.find('/', from);
        const std::string name = key.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        if (name.empty() || name == "." || name == "..") return false;
        if (slash == std::string::npos) return true;
        from = slash + 1;
    }
}

const std::string kHeaderLine = "{\"qivtool_record\": 1}\n";

// Takes in one line of the record (its end not included); the header first.
void takeLine(RunRecord& record, std::string_view line, bool spoiled, bool& known) {
    record.lines += 1;
    if (record.lines == 1) {
        // Another version's record is not believed: every result is made again.
        known = !spoiled && line.size() + 1 == kHeaderLine.size() && kHeaderLine.compare(0, line.size(), line) == 0;
        return;
    }
    if (!known || spoiled) return;
    RecordEntry entry;
    std::string removed;
    if (!parseRecordLine(line, entry, removed)) return;
    if (!removed.empty()) {
        record.entries.erase(removed);
    } else {
        entry.lineBytes = line.size() + 1;
        record.entries[entry.result] = std::move(entry);
    }
}

// Reads the record into `entries` a piece at a time, a line at most
// kLongestRecordLine long (a longer one is passed over to its end, holes of
// a sparse file unread); the lock is held by the caller, where it takes one.
// From `from` (the end of a whole line an earlier read of this same file
// ended at), only the lines after it, into what that read found.
void mergeOtherRecords(RunRecord& record);

bool readHeld(RunRecord& record, std::string& why, std::uint64_t from = 0) {
    constexpr std::uint64_t kPiece = 1 << 20;
    constexpr std::uint64_t kTail = 64;
    bool known = false;
    if (from == 0) {
        record.entries.clear();
        record.lines = 0;
    } else {
        known = record.headerKnown;
    }
    record.added = 0;
    record.liveBytes = 0;
    record.readEnd = 0;
    record.readTail.clear();
    if (record.file.handle == -1 && record.file.readOnly) {
        // (A reader of a folder that holds only other writers' files.)
        record.bytes = 0;
        mergeOtherRecords(record);
        return true;
    }
    if (!sizeOfLockedFile(record.file, record.bytes, why)) return false;
    record.readIdentity = identifyOpenFile(record.file.handle);
    std::string carried, piece;
    bool skipping = false, read = true;
    std::uint64_t lineEnd = from;  // just after the last whole line
    for (std::uint64_t at = from; at < record.bytes;) {
        if (skipping) at = nextDataOfLockedFile(record.file, at);
        if (at >= record.bytes) break;
        if (!readLockedFile(record.file, piece, why, at, kPiece)) {
            read = false;
            break;
        }
        if (piece.empty()) break;
        const std::uint64_t pieceAt = at;
        at += piece.size();
        for (std::size_t from = 0;;) {
            const std::size_t end = piece.find('\n', from);
            if (end == std::string::npos) {
                // A line that goes on in the next piece, or one cut short by
                // a power cut at the end.
                if (!skipping) carried.append(piece, from, std::string::npos);
                if (carried.size() > kLongestRecordLine) {
                    carried.clear();
                    skipping = true;
                }
                break;
            }
            if (skipping) {
                takeLine(record, {}, true, known);
                skipping = false;
            } else if (carried.empty()) {
                takeLine(record, std::string_view(piece.data() + from, end - from), false, known);
            } else {
                carried.append(piece, from, end - from);
                takeLine(record, carried, carried.size() > kLongestRecordLine, known);
                carried.clear();
            }
            lineEnd = pieceAt + end + 1;
            from = end + 1;
        }
    }
    if (!read) return false;
    if (!known) record.lines = 0;
    record.headerKnown = known;
    for (const auto& [key, entry] : record.entries) record.liveBytes += entry.lineBytes;
    // What a later read checks before it begins where this one ended.
    const std::uint64_t tail = std::min(lineEnd, kTail);
    if (known && record.readIdentity.known && readLockedFile(record.file, record.readTail, why, lineEnd - tail, tail) &&
        record.readTail.size() == tail)
        record.readEnd = lineEnd;
    if (from == 0) mergeOtherRecords(record);
    return true;
}

// Whether `name` is a record file of some writer.
bool isRecordName(const std::string& name) {
    if (name == kRecordName) return true;
    constexpr std::string_view head = ".qivtool-record.shard-", tail = ".jsonl";
    if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    const std::string middle = name.substr(head.size(), name.size() - head.size() - tail.size());
    const std::size_t of = middle.find("-of-");
    const auto digits = [](const std::string& text) {
        return !text.empty() && text.size() < 10 && text.find_first_not_of("0123456789") == std::string::npos;
    };
    return of != std::string::npos && digits(middle.substr(0, of)) && digits(middle.substr(of + 4));
}

// The writers' record files in `folder`, `except` left out, by name;
// `complete` cleared where the folder cannot be listed to its end.
std::vector<std::string> recordFilesIn(const std::string& folder, const std::string& except, bool* complete = nullptr) {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(nativePath(folder), error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = utf8Path(it->path().filename());
        if (name != except && isRecordName(name)) names.push_back(name);
    }
    if (complete) *complete = !error;
    std::sort(names.begin(), names.end());
    return names;
}

// A writer's record file in `folder`, locked at once; null where another
// run holds it (or it cannot be opened).
std::unique_ptr<LockedFile> lockedAtOnce(const std::string& folder, const std::string& name) {
    auto file = std::make_unique<LockedFile>();
    std::string ignored;
    const std::string path = utf8Path(nativePath(folder) / nativePath(name));
    const LockWait noWait{0, nullptr, nullptr};
    if (!openLockedFile(*file, path.c_str(), false, ignored) || lockFile(*file, noWait, ignored) != LockResult::Held)
        return nullptr;
    return file;
}

// Reads the other writers' record files in the folder into the entries: a
// result's line there takes the place of this file's where it is newer.
// Each is read without its lock (it is only ever appended to or replaced
// whole), and only where it is believed.
void mergeOtherRecords(RunRecord& record) {
    record.others.clear();
    record.newerFromOthers = 0;
    if (record.folder.empty() || !record.trusted) return;
    for (const std::string& name : recordFilesIn(record.folder, record.name)) {
        RunRecord other;
        other.path = utf8Path(nativePath(record.folder) / nativePath(name));
        std::string why, reason;
        if (!openLockedFile(other.file, other.path.c_str(), false, why, true) || !lockedFileIsOwn(other.file, reason))
            continue;
        if (!readHeld(other, why) || !other.headerKnown) continue;
        record.others.push_back(name);
        for (auto& [key, entry] : other.entries) {
            const auto at = record.entries.find(key);
            if (at != record.entries.end() && at->second.converted >= entry.converted) continue;
            entry.fromOther = true;
            if (at == record.entries.end() || !at->second.fromOther) ++record.newerFromOthers;
            record.entries[key] = std::move(entry);
        }
    }
}

bool lockRecord(RunRecord& record, std::string& why) {
    std::string reason;
    if (record.heldForRun) return true;
    if (lockFile(record.file, record.wait, reason) != LockResult::Held) {
        why = reason.empty() ? "its lock cannot be had" : reason;
        return false;
    }
    // Another run may have put a record of its own in its place meanwhile.
    record.trusted = lockedFileIsOwn(record.file, reason);
    record.distrust = record.trusted ? "" : reason;
    return true;
}

struct RecordLocked {
    explicit RecordLocked(RunRecord& r) : record(r) {}
    ~RecordLocked() {
        if (!record.heldForRun) unlockFile(record.file);
    }
    RecordLocked(const RecordLocked&) = delete;
    RecordLocked& operator=(const RecordLocked&) = delete;
    RunRecord& record;
};

// Whether the record is worth writing anew: many more lines, or far more
// bytes, than its live entries need.
bool bloated(const RunRecord& record) {
    return record.lines > record.entries.size() + record.entries.size() / 2 + 64 ||
           record.bytes > 2 * record.liveBytes + (1u << 20);
}

// The record written anew (the lock held): one line for each live entry,
// then `lines`; the record is ours from then on.
bool replaceHeld(RunRecord& record, const std::string& lines, std::string& why) {
    std::string bytes = kHeaderLine;
    // A run of every picture writes the other writers' entries in too; a
    // share keeps its own.
    const bool all = record.name == kRecordName;
    if (record.trusted)
        for (const auto& [key, entry] : record.entries)
            if (all || !entry.fromOther) bytes += recordLine(entry);
    bytes += lines;
    if (!replaceLockedFile(record.file, bytes, why)) return false;
    record.trusted = true;
    record.distrust.clear();
    // What the file now is: as compact as it gets.
    record.lines = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    record.added = 0;
    record.bytes = record.liveBytes = bytes.size();
    return true;
}

// The other writers' files written into this one (a run of every picture),
// then removed: each only while this run holds its lock, so that no line a
// writer adds meanwhile is lost. One another run holds stays, read again
// beside this one by every run until a run can take it.
bool mergeRunRecords(RunRecord& record, std::string& why) {
    if (!lockRecord(record, why)) return false;
    RecordLocked held(record);
    std::vector<std::unique_ptr<LockedFile>> taken;
    for (const std::string& name : record.others) {
        std::string reason;
        if (auto file = lockedAtOnce(record.folder, name); file && lockedFileIsOwn(*file, reason))
            taken.push_back(std::move(file));
    }
    if (!readHeld(record, why)) return false;
    if (record.trusted && (record.newerFromOthers > 0 || bloated(record)) && !replaceHeld(record, {}, why)) return false;
    if (!record.trusted) return true;
    for (const auto& file : taken) {
        // Its lines are in this file now, on the disk: it goes, unless it
        // is no longer what was read.
        const std::string name = utf8Path(nativePath(file->path).filename());
        std::string ignored;
        removeFileInside(record.folder, name, stampOfPath(file->path.c_str()), ignored);
        unlockFile(*file);
    }
    return true;
}

}  // namespace

std::string recordLine(const RecordEntry& e) {
    char numbers[160];
    std::snprintf(numbers, sizeof numbers, "\"format\": %d, \"width\": %d, \"height\": %d, ", e.format, e.width,
                  e.height);
    std::string body = "{\"result\": " + jsonString(e.result) + ", " + sourceFields("picture", e.picture) + ", " +
                       sourceFields("mask", e.mask) + ", \"options\": " + jsonString(e.options) + ", " + numbers +
                       "\"kind\": " + jsonString(e.kind) + ", \"order\": " + jsonString(resultOrder(e)) + ", \"bytes\": " + std::to_string(e.bytes) +
                       ", \"result_stamp\": " + stampText(e.resultStamp) +
                       (e.hasRowChecks ? ", \"rows_check\": \"" + hex32(e.firstRowCheck) + " " + hex32(e.lastRowCheck) + "\"" : "") +
                       ", \"converted\": " + jsonString(e.converted);
    if (e.follow) body += ", \"follow\": 1";
    // The digests, where they were taken (a picture's always is).
    const auto digestField = [&](const char* name, const ContentDigest& digest) {
        if (digest.known) body += std::string(", \"") + name + "\": \"" + digestText(digest) + "\"";
    };
    digestField("picture_digest", e.picture.digest);
    digestField("mask_digest", e.mask.digest);
    digestField("result_digest", e.resultDigest);
    if (!e.picture.key.empty()) body += ", \"picture_key\": " + jsonString(e.picture.key);
    if (!e.mask.key.empty()) body += ", \"mask_key\": " + jsonString(e.mask.key);
    return sealed(body);
}

bool parseRecordLine(std::string_view line, RecordEntry& entry, std::string& removed) {
    // The checksum first: a line torn or mixed by a power cut is not believed.
    constexpr std::string_view mark = ", \"check\": \"";
    const std::size_t at = line.rfind(mark);
    if (at == std::string_view::npos || line.size() != at + mark.size() + 10 || line.substr(line.size() - 2) != "\"}" ||
        !holdsHex32(line.substr(at + mark.size(), 8), crcOf(line.data(), at)))
        return false;
    entry = {};
    removed.clear();
    Scanner scan{line};
    if (!scan.take('{')) return false;
    std::string key;
    Value value;
    int expected = 0;
    for (;;) {
        if (!scan.string(key) || !scan.take(':') || !scan.value(value) ||
            !takeField(fieldOf(key, expected), value, entry, removed))
            return false;
        if (scan.take('}')) break;
        if (!scan.take(',')) return false;
    }
    scan.space();
    if (scan.i != line.size()) return false;
    if (!removed.empty()) return isInsideKey(removed);
    return isInsideKey(entry.result) && !entry.picture.path.empty();
}

std::string runRecordName(int shardIndex, int shardCount) {
    if (shardCount <= 0) return kRecordName;
    return ".qivtool-record.shard-" + std::to_string(shardIndex) + "-of-" + std::to_string(shardCount) + ".jsonl";
}

bool openRunRecord(RunRecord& record, const std::string& folder, bool create, std::string& why, bool readOnly,
                   const std::string& name) {
    record.folder = folder;
    record.name = name;
    record.path = utf8Path(nativePath(folder) / nativePath(name));
    if (!openLockedFile(record.file, record.path.c_str(), create, why, readOnly)) {
        // A reader may find only other writers' files.
        if (!readOnly || !why.empty()) return false;
        record.file.readOnly = true;
        return !recordFilesIn(folder, name).empty();
    }
    std::string reason;
    record.trusted = lockedFileIsOwn(record.file, reason);
    record.distrust = record.trusted ? "" : reason;
    return true;
}

bool readRunRecord(RunRecord& record, std::string& why) {
    if (record.file.readOnly) return readHeld(record, why);
    if (!lockRecord(record, why)) return false;
    RecordLocked held(record);
    return readHeld(record, why);
}

bool rereadRunRecord(RunRecord& record, std::string& why) {
    if (!record.file.readOnly && !lockRecord(record, why)) return false;
    RecordLocked held(record);
    // The same file, its bytes where the last read ended as they were: a
    // record is only ever appended to or replaced whole.
    std::uint64_t size = 0;
    std::string tail;
    if (record.readEnd != 0 && record.trusted && sameFile(identifyOpenFile(record.file.handle), record.readIdentity) &&
        sizeOfLockedFile(record.file, size, why) && size >= record.readEnd &&
        readLockedFile(record.file, tail, why, record.readEnd - record.readTail.size(), record.readTail.size()) &&
        tail == record.readTail)
        return readHeld(record, why, record.readEnd);
    return readHeld(record, why);
}

bool holdOtherWriters(const RunRecord& record, std::vector<std::unique_ptr<LockedFile>>& held) {
    held.clear();
    bool complete = true;
    for (const std::string& name : recordFilesIn(record.folder, record.name, &complete)) {
        auto file = lockedAtOnce(record.folder, name);
        if (!file) return false;
        held.push_back(std::move(file));
    }
    return complete;
}

bool holdRunRecord(RunRecord& record, std::string& why) {
    if (record.heldForRun || record.file.readOnly) return true;
    if (!lockRecord(record, why)) return false;
    record.heldForRun = true;
    return true;
}

void releaseRunRecord(RunRecord& record) {
    if (!record.heldForRun) return;
    record.heldForRun = false;
    unlockFile(record.file);
}

void closeRunRecord(RunRecord& record) {
    record.heldForRun = false;
    closeLockedFile(record.file);
}

bool addToRunRecord(RunRecord& record, const std::vector<RecordEntry>& made, const std::vector<std::string>& removed,
                    std::string& why) {
    if (made.empty() && removed.empty()) return true;
    std::string lines;
    for (const RecordEntry& entry : made) lines += recordLine(entry);
    for (const std::string& result : removed)
        lines += sealed("{\"removed\": " + jsonString(result) + ", \"converted\": " + jsonString(utcNow()));
    if (!lockRecord(record, why)) return false;
    RecordLocked held(record);
    record.added += made.size() + removed.size();
    // What it knows of the results removed goes with them: a run that
    // forgets many then sees its record bloated, and compacts it.
    for (const std::string& result : removed) record.entries.erase(result);
    // Another's record is replaced by ours, and so is one with another name
    // (a snapshot's hard link): never written through.
    if (!record.trusted) {
        record.entries.clear();
        return replaceHeld(record, lines, why);
    }
    if (linksOfLockedFile(record.file) > 1) return readHeld(record, why) && replaceHeld(record, lines, why);
    // A new record, or one this tool does not read, starts afresh.
    std::string head, last;
    std::uint64_t size = 0;
    if (!readLockedFile(record.file, head, why, 0, kHeaderLine.size()) || !sizeOfLockedFile(record.file, size, why) ||
        !readLockedFile(record.file, last, why, size > 0 ? size - 1 : 0, 1))
        return false;
    // A record just made is begun in place; one holding anything else is
    // replaced.
    if (size == 0) return appendToLockedFile(record.file, kHeaderLine + lines, why);
    if (head != kHeaderLine) {
        record.entries.clear();
        return replaceHeld(record, lines, why);
    }
    // A line left without its end by a power cut is ended first, so that
    // it spoils no line of ours.
    if (last != "\n") {
        std::string ended(1, '\n');
        ended += lines;
        lines.swap(ended);
    }
    return appendToLockedFile(record.file, lines, why);
}

bool restampRunRecord(RunRecord& record, const std::vector<RecordEntry>& restamped, std::string& why) {
    // Held since it was read, and grown by nothing since: what this run
    // knows is the whole record, and it can be written anew from memory.
    if (!record.heldForRun || !record.trusted || !record.headerKnown || record.added > 0 ||
        restamped.size() * 2 <= record.entries.size())
        return addToRunRecord(record, restamped, {}, why);
    for (const RecordEntry& entry : restamped) record.entries[entry.result] = entry;
    return replaceHeld(record, {}, why);
}

bool compactRunRecord(RunRecord& record, std::string& why) {
    if (record.name == kRecordName && !record.others.empty()) return mergeRunRecords(record, why);
    // Read again only where this run's lines, or what it read, may have
    // made it worth it.
    if (!bloated(record) && record.lines + record.added <= record.entries.size() + record.entries.size() / 2 + 64)
        return true;
    if (!lockRecord(record, why)) return false;
    RecordLocked held(record);
    if (!readHeld(record, why)) return false;
    if (!record.trusted || !bloated(record)) return true;
    return replaceHeld(record, {}, why);
}

std::string recordedSourceKey(const std::string& path, const std::string& outDir) {
    if (path.empty()) return {};
    // The working folder and the output folder's absolute path, asked of
    // the system once for all the run's sources (the working folder does
    // not change during a run).
    static std::mutex lock;
    static std::string lastOutDir;
    static std::filesystem::path workingFolder, lastFolder;
    std::filesystem::path here, folder;
    {
        std::lock_guard<std::mutex> held(lock);
        std::error_code error;
        if (workingFolder.empty()) workingFolder = std::filesystem::current_path(error);
        if (lastFolder.empty() || lastOutDir != outDir) {
            lastOutDir = outDir;
            lastFolder = (workingFolder / nativePath(outDir)).lexically_normal();
        }
        here = workingFolder;
        folder = lastFolder;
    }
    const std::filesystem::path native = nativePath(path);
    const std::filesystem::path source = (native.is_absolute() ? native : here / native).lexically_normal();
    const std::filesystem::path relative = source.lexically_relative(folder);
    using Native = std::filesystem::path::value_type;
    return utf8Path(std::filesystem::path((relative.empty() ? source : relative).generic_string<Native>()));
}

std::string recordedSourcePath(const RecordedSource& source, const std::string& outDir) {
    if (source.key.empty()) return source.path;
    const std::filesystem::path key = nativePath(source.key);
    return key.is_absolute() ? source.key : utf8Path((nativePath(outDir) / key).lexically_normal());
}

std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
#ifdef _WIN32
    gmtime_s(&parts, &now);
#else
    gmtime_r(&now, &parts);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::string resultOrder(const RecordEntry& entry) {
    if (!entry.order.empty()) return entry.order;
    return entry.kind == "BMP" ? "rgba" : "bgra";
}

bool findRecordedResult(RecordFinder& finder, const std::string& path, RecordEntry& entry) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path result = fs::absolute(nativePath(path), error).lexically_normal();
    if (error) return false;
    for (fs::path folder = result.parent_path();; folder = folder.parent_path()) {
        const std::string name = utf8Path(folder);
        RecordFinder::Folder found;
        bool known;
        {
            std::lock_guard<std::mutex> held(finder.lock);
            const auto at = finder.folders.find(name);
            known = at != finder.folders.end();
            if (known) found = at->second;
        }
        if (!known) {
            // (A link there is a record that cannot be read, not none.)
            found.holdsRecord = fs::exists(fs::symlink_status(folder / kRecordName, error));
            if (found.holdsRecord) {
                auto record = std::make_shared<RunRecord>();
                std::string why;
                if (openRunRecord(*record, name, false, why, true) && readRunRecord(*record, why))
                    found.record = record;
                else
                    found.why = why.empty() ? "it is gone" : why;
            }
            std::lock_guard<std::mutex> held(finder.lock);
            finder.folders[name] = found;
        }
        if (found.holdsRecord) {
            if (!found.record) return false;
            std::string key = utf8Path(result.lexically_relative(folder));
#ifdef _WIN32
            for (char& c : key)
                if (c == '\\') c = '/';
#endif
            const auto at = found.record->entries.find(key);
            if (at == found.record->entries.end()) return false;
            entry = at->second;
            return true;
        }
        if (folder == folder.parent_path()) return false;
    }
}

bool findRecordedResult(const std::string& path, RecordEntry& entry) {
    RecordFinder finder;
    return findRecordedResult(finder, path, entry);
}
