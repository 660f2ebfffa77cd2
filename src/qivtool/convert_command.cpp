#include "qivtool/convert_command.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_set>
#include <set>
#include <thread>

#include "qivtool/console_text.h"
#include "common/count_text.h"
#include "qivtool/depfile.h"
#include "common/escaped_text.h"
#include "convert/run_record.h"
#include "convert/picture_file.h"
#include "convert/qiv_writer.h"
#include "platform/console.h"
#include "platform/file_stamp.h"
#include "platform/folders.h"
#include "platform/interrupts.h"
#include "platform/native_path.h"
#include "platform/output_file.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Interrupted: failed because the run was interrupted while it was written
// (its result dropped, an earlier one kept), not for anything of its own.
enum class State { Failed, Converted, UpToDate, WouldConvert, Interrupted };

struct Outcome {
    bool finished = false;  // recorded, whatever its state
    State state = State::Failed;
    std::int32_t width = 0;
    std::int32_t height = 0;
    PictureKind kind = PictureKind::Unknown;
    std::uint64_t bytes = 0;
    double milliseconds = 0;
    std::string order;  // the result's colour bytes, "bgra" or "rgba"; empty: no result
    std::string note;  // the picture's name says another kind than its content
    std::string error;
};

// The picture's note, and its mask's.
std::string notes(const KindDecision& picture, const KindDecision& mask) {
    if (mask.note.empty()) return picture.note;
    return picture.note + (picture.note.empty() ? "" : "; ") + "its mask: " + mask.note;
}

// The options that shape a result's bytes, as the record keeps them.
std::string shapingOptions(const ConvertOptions& options) {
    return "type=" + (options.type.empty() ? std::string("auto") : options.type) +
           (options.order.empty() ? "" : " order=" + options.order);
}

bool samePath(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return a.empty() && b.empty();
    return a == b || nativePath(a).lexically_normal() == nativePath(b).lexically_normal();
}

// Whether the source's content is still the one its checksum was taken of.
bool sameContent(const RecordedSource& source) {
    std::uint32_t check = 0;
    return checksumOfFile(source.path, check) && check == source.check;
}

// A source as it is now, against the record: the same stamp, and where the
// stamp could not tell an edit, the same content. `refresh` is set when the
// content decided and the stamp now can tell, so that the record can drop
// the checksum.
bool sourceHolds(const RecordedSource& recorded, const FileStamp& now, std::int64_t clock, bool& refresh) {
    if (!sameStamp(recorded.stamp, now)) return false;
    if (!recorded.hasCheck) return true;
    if (!sameContent(recorded)) return false;
    if (!stampIsRacy(now, clock)) refresh = true;
    return true;
}

// Whether the record says the job's result is what a conversion now would
// make: the same picture and mask, unchanged, the same options and format,
// and the result as it was made.
bool recordHolds(const RecordEntry& recorded, const Job& job, const std::string& options, std::int64_t clock,
                 StampReader& stamps, bool& refresh) {
    refresh = false;
    if (recorded.format != kResultFormat || recorded.options != options || !samePath(recorded.picture.path, job.picture) ||
        !samePath(recorded.mask.path, job.mask))
        return false;
    return sourceHolds(recorded.picture, stampOfPath(stamps, job.picture.c_str()), clock, refresh) &&
           (job.mask.empty() || sourceHolds(recorded.mask, stampOfPath(stamps, job.mask.c_str()), clock, refresh)) &&
           sameStamp(recorded.resultStamp, stampOfPath(stamps, job.result.c_str()));
}

// The stamp of a source as read for a result, and its checksum where the
// stamp was taken too soon after a change to tell the next one. The stamp
// is the open file's, taken as it was opened, before its bytes were read
// (else the path's, looked at now, before they are).
void stampSource(RecordedSource& source, const std::string& path, std::int64_t clock, const FileIdentity& opened) {
    source = {};
    source.path = path;
    if (path.empty()) return;
    source.stamp = stampOfOpenedFile(opened);
    if (!source.stamp.known) source.stamp = stampOfPath(path.c_str());
    if (source.stamp.known && stampIsRacy(source.stamp, clock))
        source.hasCheck = checksumOfFile(path, source.check);
}

// Whether a source is still as stampSource found it (after the conversion
// read it): else it changed while it was read, and the result is not
// recorded (the next run makes it again).
bool sourceUnchanged(const RecordedSource& source) {
    if (source.path.empty()) return true;
    return sameStamp(source.stamp, stampOfPath(source.path.c_str())) && (!source.hasCheck || sameContent(source));
}

// Whether a key of the record names a result: the only files prune removes.
bool isResultName(const std::string& key) {
    if (key.size() < 4) return false;
    std::string ending = key.substr(key.size() - 4);
    for (char& c : ending) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ending == ".qiv";
}

// A picture written into its result file, not yet committed.
struct Written {
    std::size_t index = 0;
    Outcome outcome;
    RecordEntry entry;      // what the record will say of the result
    bool recordable = false;  // the sources held still while they were read
    std::unique_ptr<OutputFile> file;  // none when the picture failed already
    Clock::time_point start;
};

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The record's entry for the job when it says the job's result is up to
// date, else null.
const RecordEntry* upToDateEntry(const std::string& shaping, const Job& job, const RunRecord& record,
                                 StampReader& stamps, bool& refresh) {
    const auto at = record.entries.find(job.key);
    if (!job.refused.empty() || !record.trusted || at == record.entries.end() ||
        !recordHolds(at->second, job, shaping, stampClockNow(), stamps, refresh))
        return nullptr;
    return &at->second;
}

// An up-to-date job's outcome, with what the record knows of its result.
void settleUpToDate(const RecordEntry& recorded, Written& w) {
    Outcome& outcome = w.outcome;
    outcome.state = State::UpToDate;
    outcome.width = recorded.width;
    outcome.height = recorded.height;
    outcome.bytes = recorded.bytes;
    outcome.order = resultOrder(recorded);
    outcome.kind = pictureKindByNameText(recorded.kind);
}

Written writeOne(const ConvertOptions& options, const Job& job, std::size_t index, bool recording, bool watching,
                 fs::path& lastFolder);

// writeOne, where memory that runs out anywhere (the readers' own buffers
// are checked; a library's are not) is that picture's failure: the result
// it was writing is dropped, and the batch goes on.
Written writeOneGuarded(const ConvertOptions& options, const Job& job, std::size_t index, bool recording,
                        bool watching, fs::path& lastFolder) {
    try {
        return writeOne(options, job, index, recording, watching, lastFolder);
    } catch (const std::bad_alloc&) {
        Written w;
        w.index = index;
        w.outcome.error = "out of memory";
        return w;
    }
}

// Converts one picture into its result file, uncommitted (with what the
// record will say of it, when `recording`), or (a dry run) says that it
// would be converted. `lastFolder` is the worker's own: the folder its
// last result went into. In a pass of a watch (`watching`), a picture or
// mask that changed while it was read is a failure, and its earlier result
// stays: the change is the watch's next pass.
Written writeOne(const ConvertOptions& options, const Job& job, std::size_t index, bool recording, bool watching,
                 fs::path& lastFolder) {
    Written w;
    w.index = index;
    w.start = Clock::now();
    Outcome& outcome = w.outcome;
    const auto fail = [&](std::string error) {
        outcome.error = std::move(error);
        outcome.milliseconds = millisecondsSince(w.start);
        return std::move(w);
    };
    if (!job.refused.empty()) return fail(job.refused);
    RecordEntry& entry = w.entry;
    const std::int64_t clock = stampClockNow();
    if (recording) {
        entry.result = job.key;
        entry.options = shapingOptions(options);
        entry.follow = options.follow;
        entry.format = kResultFormat;
    }
    const PictureKind forced = pictureKindByKeyword(options.type);
    KindDecision pictureKind, maskKind;
    SourceImage picture, mask;
    std::string why;
    const PixelLimit limit = resultLimit(options.maxPixels, "--max-pixels");
    const bool loaded = loadAnyPicture(job.picture, forced, picture, pictureKind, &why, limit);
    outcome.kind = pictureKind.kind;
    outcome.note = pictureKind.note;
    if (!loaded) return fail(why);
    // Each source as it was opened, before its pixels are read.
    const bool stamping = recording || watching;
    if (stamping) stampSource(entry.picture, job.picture, clock, picture.file);
    outcome.width = picture.width;
    outcome.height = picture.height;
    if (!job.mask.empty()) {
        const bool maskLoaded = loadAnyPicture(job.mask, forced, mask, maskKind, &why, limit);
        outcome.note = notes(pictureKind, maskKind);
        if (!maskLoaded) return fail("its mask " + job.mask + ": " + why);
        if (stamping) stampSource(entry.mask, job.mask, clock, mask.file);
        if (mask.width != picture.width || mask.height != picture.height)
            return fail("its mask " + job.mask + " is " + std::to_string(mask.width) + " x " +
                        std::to_string(mask.height) + ", the picture " + std::to_string(picture.width) + " x " +
                        std::to_string(picture.height));
    }
    const ChannelOrder channels = options.order == "bgra"   ? ChannelOrder::Bgra
                                  : options.order == "rgba" ? ChannelOrder::Rgba
                                                            : ChannelOrder::AsRead;
    outcome.order = resultRedFirst(picture, channels) ? "rgba" : "bgra";
    if (options.dryRun) {
        // Everything a run checks short of the pixels.
        outcome.state = State::WouldConvert;
        outcome.milliseconds = millisecondsSince(w.start);
        return w;
    }
    // The result's folder is made when missing (a worker's results mostly
    // go where its last one went).
    const fs::path folder = nativePath(job.result).parent_path();
    if (!folder.empty() && folder != lastFolder) {
        if (!makeFolders(utf8Path(folder), why))
            return fail("its result's folder " + utf8Path(folder) + " cannot be made: " + why);
        // A folder inside the output folder that is a link to another place
        // is not written through.
        const std::size_t slash = job.key.rfind('/');
        if (!options.outDir.empty() && slash != std::string::npos &&
            !staysInside(options.outDir, job.key.substr(0, slash)))
            return fail("its result's folder " + utf8Path(folder) + " leads out of " + options.outDir +
                        " through a symbolic link: not written there");
    }
    lastFolder = folder;
    w.file = std::make_unique<OutputFile>();
    // A pipe waits for its reader only where it was named as the result.
    w.file->pipesWait = !options.output.empty();
    QivRowChecks rows;
    if (writeQivUncommitted(picture, job.mask.empty() ? nullptr : &mask, job.result.c_str(), *w.file, ResultRows::Upright,
                            &why, channels, recording ? &rows : nullptr) != QivWrite::Written) {
        w.file.reset();
        return fail(job.result + ": " + why);
    }
    outcome.bytes = w.file->size;
    const bool pictureStill = stamping && sourceUnchanged(entry.picture);
    const bool maskStill = stamping && sourceUnchanged(entry.mask);
    w.recordable = pictureStill && maskStill;
    if (watching && !w.recordable) {
        w.file.reset();
        return fail(std::string(pictureStill ? "its mask" : "it") +
                    " changed while it was read: converted again once it is still");
    }
    if (recording) {
        entry.width = picture.width;
        entry.height = picture.height;
        entry.kind = pictureKindName(pictureKind.kind);
        entry.order = outcome.order;
        entry.bytes = outcome.bytes;
        entry.hasRowChecks = rows.known;
        entry.firstRowCheck = rows.first;
        entry.lastRowCheck = rows.last;
    }
    outcome.milliseconds = millisecondsSince(w.start);
    return w;
}

std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

std::string durationText(double seconds) {
    char text[32];
    const long whole = static_cast<long>(seconds + 0.5);
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

// What the run shows as it goes, under one lock.
struct Board {
    Board(const ConvertOptions& o, const std::vector<Job>& j) : options(o), jobs(j), outcomes(j.size()) {}
    const ConvertOptions& options;
    const std::vector<Job>& jobs;
    std::vector<Outcome> outcomes;
    std::size_t done = 0;
    std::size_t converted = 0;
    std::size_t upToDate = 0;
    std::size_t wouldConvert = 0;
    std::size_t failed = 0;
    std::size_t interrupted = 0;  // cut short by an interrupt
    std::size_t stale = 0;    // results whose pictures are gone or not given
    std::size_t removed = 0;  // of those, removed (--prune)
    std::size_t passedOver = 0;  // folders the walks did not walk
    WatchPass* pass = nullptr;    // a pass of a watch: its lines and its failures held
    RunRecord* record = nullptr;  // with --out-dir
    bool recording = false;       // results made are added to it (not in a dry run)
    std::string recordError;      // why the record could not be written, once
    std::uint64_t bytes = 0;
    // The progress line on standard error, where it is a terminal: drawn
    // anew at most ten times a second; a line printed to the same screen
    // erases it and draws it again below.
    bool progress = false;
    bool linesOnScreen = false;  // standard output is a terminal too
    bool escapes = true;         // the terminal takes escape sequences
    bool progressShown = false;
    std::string progressText;
    std::string current;  // the picture last finished
    Clock::time_point start = Clock::now();
    Clock::time_point firstDone{};
    Clock::time_point lastProgress{};
    std::mutex lock;
};

// The last `most` bytes of `text` (UTF-8), starting on a whole character.
std::string tailOf(const std::string& text, std::size_t most) {
    if (text.size() <= most) return text;
    std::size_t from = text.size() - most;
    while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
    std::string tail = "...";
    tail.append(text, from, std::string::npos);
    return tail;
}

std::string progressLine(const Board& board, Clock::time_point now) {
    const std::size_t total = board.jobs.size();
    const double seconds = std::chrono::duration<double>(now - board.start).count();
    const double rate = seconds > 0 ? static_cast<double>(board.bytes) / 1e6 / seconds : 0;
    char text[96];
    std::snprintf(text, sizeof text, "%zu/%zu %3d%% ", board.done, total,
                  static_cast<int>(100 * board.done / std::max<std::size_t>(1, total)));
    std::string line = text + tailOf(printableText(board.current), 40);
    std::snprintf(text, sizeof text, " %.1f MB/s", rate);
    line += text;
    // An estimate from the pace since the first result (the first one pays
    // for starting), once a few have come.
    if (board.done >= 4 && board.done < total) {
        const double pace = std::chrono::duration<double>(now - board.firstDone).count() /
                            static_cast<double>(board.done - 1);
        line += ' ';
        line += durationText(pace * static_cast<double>(total - board.done));
        line += " left";
    }
    return line;
}

// What takes the cursor back over the line drawn last and clears it: an
// escape sequence, or spaces where the terminal has none.
std::string eraser(const Board& board) {
    if (board.escapes) return "\r\x1b[K";
    std::string text(board.progressShown ? board.progressText.size() + 2 : 1, ' ');
    text.front() = '\r';
    text.back() = '\r';
    return text;
}

void eraseProgress(Board& board) {
    if (!board.progressShown) return;
    printText(stderr, "%s", eraser(board).c_str());
    std::fflush(stderr);
    board.progressShown = false;
}

// Draws the progress line when it is due (or `last`), or again when a line
// erased it.
void drawProgress(Board& board, bool last = false) {
    const Clock::time_point now = Clock::now();
    const bool due = last || now - board.lastProgress >= std::chrono::milliseconds(100);
    if (!due && board.progressShown) return;
    const std::string erase = eraser(board);
    // Drawn again below a line, it counts that line: the count is always
    // the lines out.
    if (due) board.lastProgress = now;
    board.progressText = progressLine(board, now);
    printText(stderr, "%s%s%s", erase.c_str(), board.progressText.c_str(), last ? "\n" : "");
    std::fflush(stderr);
    board.progressShown = !last;
}

std::string resultText(const Job& job) { return job.result.empty() ? "null" : jsonString(job.result); }

// The outcome's line: converted, up to date or a dry run's plan on
// standard output, failures on standard error; or its JSON row.
void printOutcome(Board& board, const Job& job, const Outcome& outcome) {
    const ConvertOptions& options = board.options;
    const bool failed = outcome.state == State::Failed || outcome.state == State::Interrupted;
    if (board.pass) {
        // A watch says what happened, not what is as it was; its failures
        // are held for it to judge.
        if (outcome.state == State::UpToDate) return;
        if (outcome.state == State::Converted) board.pass->converted += 1;
    }
    std::string held;
    const TextHeld holding(failed && board.pass ? &held : nullptr);
    if (failed && board.pass) board.pass->failures.push_back({job.picture, job.mask, outcome.error, {}});
    if (options.json) {
        const std::string event = !board.pass                             ? ""
                                  : outcome.state == State::Interrupted ? "\"event\": \"interrupted\", "
                                  : failed                              ? "\"event\": \"failed\", "
                                                                        : "\"event\": \"converted\", ";
        printText(stdout, "{%s\"path\": %s, \"mask\": %s, \"result\": %s, \"width\": %d, \"height\": %d, \"format\": %s, "
                    "\"order\": %s, \"bytes\": %llu, \"milliseconds\": %.3f, \"skipped\": %s, \"note\": %s, %s\"error\": %s}\n",
                    event.c_str(), jsonString(job.picture).c_str(), job.mask.empty() ? "null" : jsonString(job.mask).c_str(),
                    resultText(job).c_str(), outcome.width, outcome.height,
                    jsonString(pictureKindName(outcome.kind)).c_str(),
                    outcome.order.empty() || outcome.state == State::Failed || outcome.state == State::Interrupted
                        ? "null"
                        : jsonString(outcome.order).c_str(),
                    static_cast<unsigned long long>(outcome.bytes),
                    outcome.milliseconds, outcome.state == State::UpToDate ? "true" : "false",
                    outcome.note.empty() ? "null" : jsonString(outcome.note).c_str(),
                    options.dryRun ? "\"dry_run\": true, " : "",
                    outcome.state != State::Failed && outcome.state != State::Interrupted
                        ? "null"
                        : jsonString(outcome.error).c_str());
        flushText(stdout);
        if (failed && board.pass) board.pass->failures.back().text = std::move(held);
        return;
    }
    if (options.quiet && !failed) return;
    std::FILE* stream = failed ? stderr : stdout;
    if (board.progress && (failed || board.linesOnScreen)) eraseProgress(board);
    const std::string picture = printableText(job.picture);
    const std::string note = outcome.note.empty() ? "" : printableText(outcome.note);
    switch (outcome.state) {
        case State::Converted:
            printText(stream, "converted %s -> %s (%d x %d, %llu bytes%s%s)\n", picture.c_str(),
                         printableText(job.result).c_str(), outcome.width, outcome.height,
                         static_cast<unsigned long long>(outcome.bytes), note.empty() ? "" : "; ", note.c_str());
            break;
        case State::UpToDate:
            printText(stream, "up to date %s -> %s\n", picture.c_str(), printableText(job.result).c_str());
            break;
        case State::WouldConvert:
            printText(stream, "would convert %s%s%s -> %s%s%s%s\n", picture.c_str(),
                         job.mask.empty() ? "" : " with its mask ", printableText(job.mask).c_str(),
                         printableText(job.result).c_str(), note.empty() ? "" : " (", note.c_str(),
                         note.empty() ? "" : ")");
            break;
        case State::Failed:
            printText(stream, "failed %s: %s\n", picture.c_str(), printableText(outcome.error).c_str());
            break;
        case State::Interrupted:
            printText(stream, "interrupted %s: not converted, %s\n", picture.c_str(),
                      job.result.empty() ? "nothing written" : "any earlier result kept");
            break;
    }
    flushText(stream);
    if (failed && board.pass) board.pass->failures.back().text = std::move(held);
}

void record(Board& board, std::size_t index, Outcome outcome) {
    // A picture cut short by the interrupt is counted as such, not as a
    // failure of its own.
    constexpr std::string_view kCut = "interrupted";
    if (outcome.state == State::Failed && interruptReceived() != 0 && outcome.error.size() >= kCut.size() &&
        outcome.error.compare(outcome.error.size() - kCut.size(), kCut.size(), kCut) == 0)
        outcome.state = State::Interrupted;
    std::lock_guard<std::mutex> held(board.lock);
    if (board.done == 0) board.firstDone = Clock::now();
    board.done += 1;
    switch (outcome.state) {
        case State::Failed: board.failed += 1; break;
        case State::Interrupted: board.interrupted += 1; break;
        case State::Converted: board.converted += 1; break;
        case State::UpToDate: board.upToDate += 1; break;
        case State::WouldConvert: board.wouldConvert += 1; break;
    }
    board.bytes += outcome.bytes;
    board.current = board.jobs[index].picture;
    printOutcome(board, board.jobs[index], outcome);
    board.outcomes[index] = std::move(outcome);
    board.outcomes[index].finished = true;
    if (board.progress) drawProgress(board);
}

// The folders the walks passed over, a line each (not failures).
void printPassedOver(Board& board, const std::vector<PassedOver>& passed) {
    board.passedOver = passed.size();
    for (const PassedOver& p : passed) {
        if (board.options.json)
            printText(stdout, "{\"path\": %s, \"result\": null, \"not_followed\": true, \"note\": %s, \"error\": null}\n",
                      jsonString(p.path).c_str(), jsonString(p.why).c_str());
        else if (!board.options.quiet)
            printText(stdout, "not followed %s: %s\n", printableText(p.path).c_str(), printableText(p.why).c_str());
    }
    if (!passed.empty()) flushText(stdout);
}

// The summary and the failures again, on standard error; with --json, one
// object a script reads.
void printSummary(Board& board) {
    const double seconds = std::chrono::duration<double>(Clock::now() - board.start).count();
    const std::size_t notStarted = board.jobs.size() - board.done;
    if (board.options.json) {
        const auto field = [](const char* name, std::uint64_t value) {
            return std::string(", \"") + name + "\": " + std::to_string(value);
        };
        char seconds3[32];
        std::snprintf(seconds3, sizeof seconds3, "%.3f", seconds);
        const std::string summary =
            "{\"summary\": {\"pictures\": " + std::to_string(board.jobs.size()) + field("converted", board.converted) +
            field("up_to_date", board.upToDate) + field("would_convert", board.wouldConvert) +
            field("failed", board.failed) + field("interrupted", board.interrupted) + field("not_started", notStarted) +
            field("stale", board.stale) + field("removed", board.removed) + field("not_followed", board.passedOver) +
            field("bytes", board.bytes) + ", \"seconds\": " + seconds3 +
            ", \"dry_run\": " + (board.options.dryRun ? "true" : "false") +
            ", \"stopped\": " + (interruptReceived() != 0 ? "true" : "false") + "}}\n";
        printText(stderr, "%s", summary.c_str());
        std::fflush(stderr);
        return;
    }
    std::string counts;
    if (board.options.dryRun)
        counts = "would convert " + std::to_string(board.wouldConvert) + " of " + std::to_string(board.jobs.size()) +
                 " pictures";
    else
        counts = "converted " + std::to_string(board.converted) + " of " + std::to_string(board.jobs.size()) +
                 " pictures";
    if (board.options.update) counts += ", " + std::to_string(board.upToDate) + " up to date";
    counts += ", " + std::to_string(board.failed) + " failed";
    if (board.stale > 0) counts += ", " + std::to_string(board.stale) + " stale";
    if (board.passedOver > 0) counts += ", " + countText(board.passedOver, "folder", "folders") + " not followed";
    if (board.removed > 0)
        counts += ", " + std::to_string(board.removed) + (board.options.dryRun ? " would be removed" : " removed");
    std::string tail;
    if (board.options.dryRun) tail = ", nothing written";
    if (board.interrupted > 0)
        tail += ", " + std::to_string(board.interrupted) + " interrupted";
    else if (interruptReceived() != 0)
        tail += ", interrupted";
    if (notStarted > 0) tail += ", " + std::to_string(notStarted) + " not started";
    printText(stderr, "qivtool: %s, %s in %.2f s%s\n", counts.c_str(), megabytes(board.bytes).c_str(), seconds,
                 tail.c_str());
    for (std::size_t i = 0; i < board.jobs.size(); ++i) {
        const Outcome& outcome = board.outcomes[i];
        if (outcome.finished && outcome.state == State::Failed)
            printText(stderr, "  failed %s: %s\n", printableText(board.jobs[i].picture).c_str(),
                         printableText(outcome.error).c_str());
    }
    std::fflush(stderr);
}

// Adds to the record; a record that cannot be written is said once, and
// fails the run (the results stay: the next run makes them again).
void recordFailed(Board& board, const std::string& why) {
    std::lock_guard<std::mutex> held(board.lock);
    if (!board.recordError.empty()) return;
    board.recordError = why.empty() ? "unknown error" : why;
    if (board.progress) eraseProgress(board);
    printText(stderr, "qivtool convert: the record %s cannot be written: %s\n", printableText(board.record->path).c_str(),
              printableText(board.recordError).c_str());
    std::fflush(stderr);
}

void noteInRecord(Board& board, const std::vector<RecordEntry>& made, const std::vector<std::string>& removed) {
    std::string why;
    if (!addToRunRecord(*board.record, made, removed, why)) recordFailed(board, why);
}

// The results the record holds whose pictures are gone or were not given
// this time (in this run's share): a line each; with --prune those still
// as the record made them are removed, and the record forgets them.
void findStaleResults(Board& board, const std::vector<Job>& jobs) {
    const ConvertOptions& options = board.options;
    std::unordered_set<std::string> current;
    current.reserve(jobs.size());
    for (const Job& job : jobs)
        if (!job.key.empty()) current.insert(job.key);
    std::vector<std::string> forgotten;
    // A watch's pass of the pictures changed looks only at those deleted.
    std::vector<const std::pair<const std::string, RecordEntry>*> looked;
    if (board.pass && board.pass->partial) {
        for (const std::string& key : board.pass->goneKeys)
            if (const auto at = board.record->entries.find(key); at != board.record->entries.end()) looked.push_back(&*at);
    } else {
        looked.reserve(board.record->entries.size());
        for (const auto& entry : board.record->entries) looked.push_back(&entry);
    }
    for (const auto* each : looked) {
        const std::string& key = each->first;
        const RecordEntry& entry = each->second;
        if (current.count(key) != 0) continue;
        if (options.shardCount > 0 && shareOf(key, options.shardCount) != options.shardIndex) continue;
        const std::string result = utf8Path(nativePath(options.outDir) / nativePath(key));
        const FileStamp stamp = stampOfPath(result.c_str());
        const bool gone = !stampOfPath(entry.picture.path.c_str()).known;
        if (!stamp.known) {
            // Nothing left to remove: the record forgets it when its picture is gone.
            if (gone && options.prune && !options.dryRun) forgotten.push_back(key);
            continue;
        }
        std::string reason = "its picture " + entry.picture.path + (gone ? " is gone" : " is not among the paths given");
        bool removed = false;
        std::string error;
        if (options.prune) {
            if (!board.record->trusted) {
                // A record another user could have written removes nothing.
                reason += "; kept: the record " + board.record->path + " is not believed: " + board.record->distrust;
            } else if (!gone && entry.follow && !options.follow) {
                // Found through a link to a folder: this run did not look there.
                reason += "; kept: it was found through a symbolic link to a folder, which this run did not follow (-L)";
            } else if (!isResultName(key)) {
                reason += "; kept: its name is not a result's (.qiv)";
            } else if (!sameStamp(stamp, entry.resultStamp) || stamp.size != entry.bytes) {
                reason += "; kept: it changed since qivtool made it";
            } else if (options.dryRun) {
                removed = true;
            } else {
                // Down from the output folder a name at a time, no link
                // followed: a folder swapped for a link meanwhile leads nowhere.
                std::string why;
                switch (removeFileInside(options.outDir, key, entry.resultStamp, why)) {
                    case RemovedInside::Removed:
                        removed = true;
                        forgotten.push_back(key);
                        break;
                    case RemovedInside::Changed: reason += "; kept: it changed since qivtool made it"; break;
                    case RemovedInside::LeadsOut:
                        reason += "; kept: a folder on its way leads out of " + options.outDir;
                        break;
                    case RemovedInside::Failed: error = "cannot be removed: " + why; break;
                }
            }
        }
        std::lock_guard<std::mutex> held(board.lock);
        board.stale += 1;
        board.removed += removed ? 1 : 0;
        const char* verb = !removed ? "stale" : options.dryRun ? "would remove" : "removed";
        if (!error.empty()) board.failed += 1;
        if (board.pass) {
            // A watch says what it removed; what stays stale, once, on the
            // pass that finds it so.
            board.pass->removed += removed ? 1 : 0;
            if (!removed && error.empty()) {
                board.pass->staleNow.insert(key);
                if (board.pass->staleBefore.count(key) != 0) continue;
            }
        }
        if (options.json) {
            printText(stdout, "{%s\"path\": %s, \"result\": %s, \"stale\": true, \"removed\": %s, \"note\": %s, \"error\": %s}\n",
                      !board.pass ? "" : removed ? "\"event\": \"removed\", " : !error.empty() ? "\"event\": \"failed\", " : "\"event\": \"stale\", ",
                      jsonString(entry.picture.path).c_str(), jsonString(result).c_str(), removed ? "true" : "false",
                      jsonString(reason).c_str(), error.empty() ? "null" : jsonString(error).c_str());
        } else if (!error.empty()) {
            printText(stderr, "failed %s: %s (%s)\n", printableText(result).c_str(), printableText(error).c_str(),
                      printableText(reason).c_str());
        } else if (!options.quiet) {
            printText(stdout, "%s %s: %s\n", verb, printableText(result).c_str(), printableText(reason).c_str());
        }
    }
    flushText(stdout);
    if (!forgotten.empty()) noteInRecord(board, {}, forgotten);
}

// The dependency file, from every picture and mask the run read and every
// folder it listed (so that a file added to a folder runs it again); a
// name it cannot carry gets a line, and fails the run, so that the build
// stops rather than going stale.
bool dependOn(const ConvertOptions& options, const std::vector<Job>& jobs, std::vector<std::string> folders) {
    std::vector<std::string> inputs = std::move(folders);
    for (const Job& job : jobs) {
        if (job.result.empty()) continue;
        inputs.push_back(job.picture);
        if (!job.mask.empty()) inputs.push_back(job.mask);
    }
    std::vector<DepfileRefusal> refused;
    std::string why;
    const bool written = writeDepfile(options.depfile, std::move(inputs), refused, why);
    if (!written)
        printText(stderr, "qivtool convert: the dependency file %s cannot be written: %s\n",
                  printableText(options.depfile).c_str(), printableText(why).c_str());
    for (const DepfileRefusal& r : refused)
        printText(stderr, "qivtool convert: the dependency file %s cannot name %s: %s\n",
                  printableText(options.depfile).c_str(), printableText(r.path).c_str(), printableText(r.why).c_str());
    return written && refused.empty();
}

// The results written and waiting for their commit, shared by the workers
// and the committer.
struct Committer {
    explicit Committer(Board& b) : board(b) {}
    Board& board;
    OutputGroup filling;
    std::vector<Written> items;  // filling.files[i] is items[i].file
    bool finished = false;       // no more will come
    std::mutex lock;
    std::condition_variable changed;
};

// Commits each group as it falls due, until the workers are done.
void commitAll(Committer& c) {
    std::unique_lock<std::mutex> held(c.lock);
    for (;;) {
        if (c.filling.files.empty()) {
            if (c.finished) return;
            c.changed.wait(held);
            continue;
        }
        if (!c.finished && !outputGroupIsDue(c.filling)) {
            c.changed.wait_until(held, outputGroupDeadline(c.filling));
            continue;
        }
        OutputGroup group;
        std::swap(group, c.filling);
        c.filling.limit = group.limit;
        std::vector<Written> items;
        std::swap(items, c.items);
        c.changed.notify_all();
        held.unlock();
        std::unique_ptr<bool[]> committed(new bool[items.size()]());
        commitOutputGroup(group, committed.get());
        // The record learns of the results once they are durable and named,
        // and before they are reported.
        if (c.board.recording) {
            std::vector<RecordEntry> made;
            for (std::size_t k = 0; k < items.size(); ++k) {
                Written& w = items[k];
                if (!committed[k] || !w.recordable) continue;
                w.entry.resultStamp = stampOfPath(c.board.jobs[w.index].result.c_str());
                w.entry.converted = utcNow();
                if (w.entry.resultStamp.known) made.push_back(std::move(w.entry));
            }
            noteInRecord(c.board, made, {});
        }
        for (std::size_t k = 0; k < items.size(); ++k) {
            Written& w = items[k];
            if (!committed[k]) {
                w.outcome.error = c.board.jobs[w.index].result + ": " + w.file->error;
                w.outcome.bytes = 0;
            }
            w.outcome.state = committed[k] ? State::Converted : State::Failed;
            w.file.reset();
            record(c.board, w.index, std::move(w.outcome));
        }
        held.lock();
    }
}

}  // namespace

int convertPictures(const ConvertOptions& options, WatchPass* pass) {
    // The record of the runs into the output folder is read while the
    // paths are walked: read for --update and for the results gone stale,
    // written as results are made (not by a dry run, which makes nothing,
    // not even the folder).
    RunRecord ownRecord;
    RunRecord& runRecord = pass && pass->record ? *pass->record : ownRecord;
    // A watch's record is let go of between passes, its entries kept.
    struct LetGo {
        RunRecord* kept;
        ~LetGo() {
            if (!kept) return;
            closeRunRecord(*kept);
            kept->wait = {};
        }
    } letGo{pass ? pass->record : nullptr};
    std::string recordWhy;
    bool recordOpened = false, recordRead = false;
    std::thread reading;
    const char* command = pass ? "watch" : "convert";
    std::pair<const char*, std::string> waiter{command, utf8Path(nativePath(options.outDir) / kRecordName)};
    runRecord.wait.seconds = options.lockWait;
    runRecord.wait.context = &waiter;
    runRecord.wait.waiting = [](void* context, const std::string& holder) {
        const auto* w = static_cast<const std::pair<const char*, std::string>*>(context);
        printText(stderr, "qivtool %s: waiting for the run holding %s%s%s%s\n", w->first, printableText(w->second).c_str(),
                  holder.empty() ? "" : " (", holder.c_str(), holder.empty() ? "" : ")");
        std::fflush(stderr);
    };
    if (!options.outDir.empty()) {
        reading = std::thread([&] {
            recordOpened = (options.dryRun || makeFolders(options.outDir, recordWhy)) &&
                           openRunRecord(runRecord, options.outDir, !options.dryRun, recordWhy);
            recordRead = recordOpened && (&runRecord == &ownRecord ? readRunRecord(runRecord, recordWhy)
                                                                   : rereadRunRecord(runRecord, recordWhy));
        });
    }
    std::vector<Job> jobs;
    std::string usage;
    std::vector<std::string> folders;
    std::vector<PassedOver> passed;
    // (A watch's pass of pictures deleted alone has no paths to plan.)
    const bool planned = (pass && pass->partial && options.paths.empty()) ||
                         planJobs(options, jobs, usage, options.depfile.empty() ? nullptr : &folders, &passed);
    if (reading.joinable()) reading.join();
    if (!planned) {
        printText(stderr, "qivtool %s: %s\n", command, usage.c_str());
        return 2;
    }
    // A watch's pictures still being written wait for a later pass; their
    // results are not stale meanwhile.
    std::vector<Job> allJobs;
    // A folder watched may be empty: it is watched all the same.
    if (pass) std::erase_if(jobs, [](const Job& job) { return job.refused == kNoPicturesUnder; });
    if (pass && !pass->deferred.empty()) {
        std::set<fs::path::string_type> deferred;
        for (const std::string& path : pass->deferred) deferred.insert(pathKey(nativePath(path)));
        const auto isDeferred = [&](const std::string& path) { return deferred.count(pathKey(nativePath(path))) != 0; };
        allJobs = jobs;
        std::erase_if(jobs, [&](const Job& job) { return isDeferred(job.picture) || (!job.mask.empty() && isDeferred(job.mask)); });
    }
    Board board(options, jobs);
    board.pass = pass;
    if (!options.outDir.empty()) {
        if (recordRead || (!recordOpened && recordWhy.empty())) {
            board.record = &runRecord;  // (a dry run where there is none yet knows nothing)
        } else {
            printText(stderr, "qivtool %s: the record of the runs into %s cannot be %s: %s\n", command,
                      printableText(options.outDir).c_str(), recordOpened ? "read" : "made",
                      printableText(recordWhy).c_str());
            return 1;
        }
        if (recordRead && !runRecord.trusted && (!pass || pass->first))
            printText(stderr, "qivtool %s: the record %s is not believed (%s): its results are made again, none is "
                      "removed, and this run's record takes its place\n", command,
                      printableText(runRecord.path).c_str(), printableText(runRecord.distrust).c_str());
        findStaleResults(board, allJobs.empty() ? jobs : allJobs);
    }
    if (!pass || pass->first) printPassedOver(board, passed);
    board.progress = !pass && isTerminal(stderr) && !options.noProgress;
    board.linesOnScreen = isTerminal(stdout);
    if (board.progress) board.escapes = enableTerminalEscapes(stderr);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // -j threads convert, by default one a core; the committer beside them
    // waits on the disk most of the time and takes no core of its own.
    const std::size_t threadsAtWork = options.jobs > 0 ? static_cast<std::size_t>(options.jobs) : cores;
    const std::size_t workers = std::max<std::size_t>(1, std::min<std::size_t>(jobs.size(), threadsAtWork));
    // Workers convert; one committer makes their results durable and names
    // them a group at a time (one flush for a group, not two for each file)
    // while the workers go on. A group is due when it has waited briefly,
    // so that the lines follow the work, or when it holds its share of the
    // descriptors; a worker waits while the group is full.
    board.recording = board.record && !options.dryRun;
    Committer committer(board);
    startOutputGroup(committer.filling, 2);  // the group filling and the one being committed
    std::thread committing([&] { commitAll(committer); });
    // What the record says is up to date is settled first, on every thread
    // (nothing is being committed yet): 1, or 2 where its line is to be
    // written anew.
    std::vector<unsigned char> settled(options.update && board.record ? jobs.size() : 0);
    std::vector<const RecordEntry*> recordedFor(settled.size());
    if (!settled.empty()) {
        std::atomic<std::size_t> next{0};
        const std::string shaping = shapingOptions(options);
        const auto settle = [&] {
            StampReader stamps;  // each thread's own
            for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) {
                bool refresh = false;
                recordedFor[i] = upToDateEntry(shaping, jobs[i], *board.record, stamps, refresh);
                settled[i] = recordedFor[i] ? (refresh ? 2 : 1) : 0;
            }
        };
        std::vector<std::thread> threads;
        for (std::size_t t = 1; t < std::min(jobs.size(), threadsAtWork); ++t) threads.emplace_back(settle);
        settle();
        for (std::thread& t : threads) t.join();
    }
    std::vector<RecordEntry> refreshed;  // under the board's lock
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        // After an interrupt no picture is begun; what is written is still
        // committed.
        // The worker's own, never a thread_local: a MinGW thread can destroy
        // one after its storage is freed, and read garbage as it exits.
        fs::path lastFolder;
        for (std::size_t i; interruptReceived() == 0 && (i = next.fetch_add(1)) < jobs.size();) {
            Written w;
            if (!settled.empty() && settled[i]) {
                w.index = i;
                settleUpToDate(*recordedFor[i], w);
                if (settled[i] == 2 && board.recording) {
                    // The stamps tell edits now: the checksums are no longer needed.
                    RecordEntry entry = *recordedFor[i];
                    entry.picture.hasCheck = entry.mask.hasCheck = false;
                    std::lock_guard<std::mutex> held(board.lock);
                    refreshed.push_back(std::move(entry));
                }
            } else {
                w = writeOneGuarded(options, jobs[i], i, board.recording, board.pass != nullptr, lastFolder);
            }
            if (!w.file) {
                record(board, i, std::move(w.outcome));
                continue;
            }
            std::unique_lock<std::mutex> held(committer.lock);
            committer.changed.wait(held, [&] { return committer.filling.files.size() < committer.filling.limit; });
            addToOutputGroup(committer.filling, *w.file, w.start);
            committer.items.push_back(std::move(w));
            committer.changed.notify_all();
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(work);
    work();
    for (std::thread& t : threads) t.join();
    {
        std::lock_guard<std::mutex> held(committer.lock);
        committer.finished = true;
        committer.changed.notify_all();
    }
    committing.join();
    if (board.progress && board.done > 0) {
        std::lock_guard<std::mutex> held(board.lock);
        drawProgress(board, true);
    }
    if (board.recording) {
        // The lines of up-to-date results whose checksums are no longer
        // needed, at once; then the record made compact where it has grown.
        noteInRecord(board, refreshed, {});
        std::string why;
        if (!compactRunRecord(runRecord, why)) recordFailed(board, why);
    }
    const bool depended = options.depfile.empty() || options.dryRun || dependOn(options, jobs, std::move(folders));
    // One picture says all in its line; --quiet shows failures alone.
    if (!pass && ((jobs.size() > 1 && !options.quiet) || options.json || interruptReceived() != 0)) printSummary(board);
    // A report that could not be written is a failure: a pipeline would
    // read nothing, or half.
    bool reported = true;
    if (!flushText(stdout) || std::ferror(stdout)) {
        const int error = standardOutputError();
        printText(stderr, "qivtool convert: standard output could not be written: %s\n",
                  error != 0 ? std::strerror(error) : "a write failed");
        reported = false;
    }
    if (std::fflush(stderr) != 0 || std::ferror(stderr)) reported = false;
    // Interrupted: the caller ends as the interrupt would have ended it.
    return reported && depended && board.recordError.empty() && board.failed == 0 && board.done == jobs.size() ? 0 : 1;
}
