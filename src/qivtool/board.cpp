/*
 * Counts the outcomes of a run and turns them into console text. settleOutcome takes the board's
 * lock, counts an outcome, has its line or JSON row printed, stores it and redraws the progress
 * line, so lines from several threads do not mix. The drawing and printing helpers take no lock
 * themselves and rely on the caller for it. printSummary reads the gathered counts, also without
 * the lock, so it belongs after the last outcome is settled.
 */
#include "qivtool/board.h"

#include <cstdio>

#include "common/count_text.h"
#include "common/escaped_text.h"
#include "convert/picture_kinds.h"
#include "convert/run_record.h"
#include "platform/console.h"
#include "platform/interrupts.h"
#include "qivtool/console_text.h"

namespace {

// Decimal megabytes: 1,500,000 bytes read "1.5 MB".
std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// Adding a half rounds to the nearest second: 89.6 becomes 90 and prints "1:30". Minutes are not
// carried into hours, so 3700 seconds print "61:40".
std::string durationText(double seconds) {
    char text[32];
    const long whole = static_cast<long>(seconds + 0.5);
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

// The last `most` bytes of `text` (UTF-8), starting on a whole character.
std::string tailOf(const std::string& text, std::size_t most) {
    if (text.size() <= most) return text;
    // Continuation bytes have the form 10xxxxxx. Skipping forward over them can only shorten the
    // tail, so it stays within `most` bytes; the three dots come on top of that.
    std::size_t from = text.size() - most;
    while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
    std::string tail = "...";
    tail.append(text, from, std::string::npos);
    return tail;
}

// Builds the text only, without a line end or cursor movement; drawProgress adds those.
std::string progressLine(const Board& board, Clock::time_point now) {
    const std::size_t total = board.jobs.size();
    const double seconds = std::chrono::duration<double>(now - board.start).count();
    const double rate = seconds > 0 ? static_cast<double>(board.bytes) / 1e6 / seconds : 0;
    char text[96];
    // Integer division rounds down, so 3 of 8 shows 37% and 100% appears only when every job is
    // done. The maximum with 1 keeps an empty job list from dividing by zero.
    std::snprintf(text, sizeof text, "%zu/%zu %3d%% ", board.done, total,
                  static_cast<int>(100 * board.done / std::max<std::size_t>(1, total)));
    // The path is made printable before it is cut, so the limit of 40 bytes applies to what is
    // shown. `line` copies the buffer here, which frees `text` for the rate below.
    std::string line = text + tailOf(printableText(board.current), 40);
    std::snprintf(text, sizeof text, " %.1f MB/s", rate);
    line += text;
    // An estimate from the pace since the first result (the first one pays
    // for starting), once a few have come.
    if (board.done >= 4 && board.done < total) {
        // The time since the first result covers done - 1 results. With 5 of 10 done and 8 seconds
        // since the first, the pace is 8 / 4 = 2 seconds, and the 5 remaining give "0:10 left".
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
    // One space for each byte of the old text, between two carriage returns: a text of 3 bytes
    // takes 5 characters. With nothing shown the string is a single carriage return, set twice
    // below.
    std::string text(board.progressShown ? board.progressText.size() + 2 : 1, ' ');
    text.front() = '\r';
    text.back() = '\r';
    return text;
}

// Clearing progressShown makes the next drawProgress draw at once, even if the tenth of a second
// has not passed.
void eraseProgress(Board& board) {
    if (!board.progressShown) return;
    printText(stderr, "%s", eraser(board).c_str());
    std::fflush(stderr);
    board.progressShown = false;
}

}  // namespace

// Reads and changes the board without locking, because settleOutcome calls it with the lock
// already held and the mutex is not recursive.
void drawProgress(Board& board, bool last) {
    const Clock::time_point now = Clock::now();
    const bool due = last || now - board.lastProgress >= std::chrono::milliseconds(100);
    if (!due && board.progressShown) return;
    // Must be built before progressText is replaced: the version made of spaces takes its width
    // from the line still on the screen.
    const std::string erase = eraser(board);
    // Drawn again below a line, it counts that line: the count is always
    // the lines out.
    if (due) board.lastProgress = now;
    board.progressText = progressLine(board, now);
    printText(stderr, "%s%s%s", erase.c_str(), board.progressText.c_str(), last ? "\n" : "");
    std::fflush(stderr);
    // The last line ends with a line break and stays on the screen, so it no longer counts as
    // shown and a later erase leaves it alone.
    board.progressShown = !last;
}

namespace {

std::string resultText(const Job& job) { return job.result.empty() ? "null" : jsonString(job.result); }

// The outcome's line: converted, up to date or a dry run's plan on
// standard output, failures on standard error; or its JSON row.
void printOutcome(Board& board, const Job& job, const Outcome& outcome) {
    const ConvertOptions& options = board.options;
    // An interrupted picture is counted apart, but shares the failures' stream, their exemption
    // from quiet and their place in a watch's list.
    const bool failed = outcome.state == State::Failed || outcome.state == State::Interrupted;
    if (board.pass) {
        // A watch says what happened, not what is as it was; its failures
        // are held for it to judge.
        if (outcome.state == State::UpToDate) return;
        if (outcome.state == State::Converted) board.pass->converted += 1;  // (from the cache too)
    }
    // The failure is entered now with an empty text, and the text collected in `held` is moved
    // into it after printing. back() is still this entry then, because the board's lock keeps
    // other outcomes out.
    std::string held;
    const TextHeld holding(failed && board.pass ? &held : nullptr);
    if (failed && board.pass) board.pass->failures.push_back({job.picture, job.mask, outcome.error, {}});
    if (options.json) {
        // Only the rows of a watch carry an event. Up-to-date pictures have already returned
        // above, so whatever neither failed nor was interrupted is called converted.
        const std::string event = !board.pass                             ? ""
                                  : outcome.state == State::Interrupted ? "\"event\": \"interrupted\", "
                                  : failed                              ? "\"event\": \"failed\", "
                                                                        : "\"event\": \"converted\", ";
        // Rows for failures go to standard output as well, unlike their plain lines, so a script
        // finds every printed row in one stream. The temporary strings behind the c_str() calls
        // live until the whole call ends, which is why they can be passed directly.
        printText(stdout, "{%s\"path\": %s, \"mask\": %s, \"result\": %s, \"width\": %d, \"height\": %d, \"format\": %s, "
                    "\"order\": %s, \"bytes\": %llu, \"milliseconds\": %.3f, \"skipped\": %s, %s\"note\": %s, %s\"error\": %s}\n",
                    event.c_str(), jsonString(job.picture).c_str(), job.mask.empty() ? "null" : jsonString(job.mask).c_str(),
                    resultText(job).c_str(), outcome.width, outcome.height,
                    jsonString(pictureKindName(outcome.kind)).c_str(),
                    outcome.order.empty() || outcome.state == State::Failed || outcome.state == State::Interrupted
                        ? "null"
                        : jsonString(outcome.order).c_str(),
                    static_cast<unsigned long long>(outcome.bytes),
                    outcome.milliseconds, outcome.state == State::UpToDate ? "true" : "false",
                    options.cache.empty() ? "" : outcome.fromCache ? "\"from_cache\": true, " : "\"from_cache\": false, ",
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
    // The progress line is on standard error, so a failure always shares its screen. Other lines
    // disturb it only when standard output is a terminal too; redirected to a file, they leave it
    // standing.
    if (board.progress && (failed || board.linesOnScreen)) eraseProgress(board);
    const std::string picture = printableText(job.picture);
    const std::string note = outcome.note.empty() ? "" : printableText(outcome.note);
    switch (outcome.state) {
        case State::Converted:
            printText(stream, "%s %s -> %s (%d x %d, %llu bytes%s%s)\n",
                         outcome.fromCache ? "from the cache" : "converted", picture.c_str(),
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
            // Without a result path there was no file to keep or replace, hence the different
            // wording.
            printText(stream, "interrupted %s: not converted, %s\n", picture.c_str(),
                      job.result.empty() ? "nothing written" : "any earlier result kept");
            break;
    }
    flushText(stream);
    if (failed && board.pass) board.pass->failures.back().text = std::move(held);
}

}  // namespace

// `outcome` is this call's own copy, so its state can be changed before the lock is taken. Each
// index should be settled once, since every call adds to `done`.
void settleOutcome(Board& board, std::size_t index, Outcome outcome) {
    // A picture cut short by the interrupt is counted as such, not as a
    // failure of its own.
    constexpr std::string_view kCut = "interrupted";
    // Both signs are needed: an interrupt has arrived and the error ends in the word, as in
    // "a.qiv: interrupted". Either one alone leaves the outcome a failure.
    if (outcome.state == State::Failed && interruptReceived() != 0 && outcome.error.size() >= kCut.size() &&
        outcome.error.compare(outcome.error.size() - kCut.size(), kCut.size(), kCut) == 0)
        outcome.state = State::Interrupted;
    std::lock_guard<std::mutex> held(board.lock);
    // Set before `done` is raised, so it happens for the first outcome only; the estimate of the
    // time left is measured from here.
    if (board.done == 0) board.firstDone = Clock::now();
    board.done += 1;
    switch (outcome.state) {
        case State::Failed: board.failed += 1; break;
        case State::Interrupted: board.interrupted += 1; break;
        // A result from the cache raises fromCache instead of converted, so the two counts never
        // overlap.
        case State::Converted: (outcome.fromCache ? board.fromCache : board.converted) += 1; break;
        case State::UpToDate: board.upToDate += 1; break;
        case State::WouldConvert: board.wouldConvert += 1; break;
    }
    board.bytes += outcome.bytes;
    board.current = board.jobs[index].picture;
    // Printing comes before the move below, which would leave the outcome's strings empty. The
    // count, bytes and current picture are already up to date for the redraw at the end.
    printOutcome(board, board.jobs[index], outcome);
    board.outcomes[index] = std::move(outcome);
    board.outcomes[index].finished = true;
    if (board.progress) drawProgress(board);
}

void printPassedOver(Board& board, const std::vector<PassedOver>& passed) {
    // Stored before any printing, so the summary still gives the number when quiet hides the
    // lines.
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

void printSummary(Board& board) {
    const double seconds = std::chrono::duration<double>(Clock::now() - board.start).count();
    // Jobs that never reached settleOutcome, for example because the run was stopped early.
    const std::size_t notStarted = board.jobs.size() - board.done;
    if (board.options.json) {
        // Each field brings its own leading comma, so the first member, "pictures", is written by
        // hand. Fields can then be left out, as from_cache is without a cache, and the object
        // stays valid.
        const auto field = [](const char* name, std::uint64_t value) {
            return std::string(", \"") + name + "\": " + std::to_string(value);
        };
        char seconds3[32];
        std::snprintf(seconds3, sizeof seconds3, "%.3f", seconds);
        const std::string summary =
            "{\"summary\": {\"pictures\": " + std::to_string(board.jobs.size()) + field("converted", board.converted) +
            (board.options.cache.empty() ? std::string() : field("from_cache", board.fromCache)) +
            field("up_to_date", board.upToDate) + field("would_convert", board.wouldConvert) +
            field("failed", board.failed) + field("interrupted", board.interrupted) + field("not_started", notStarted) +
            field("stale", board.stale) + field("removed", board.removed) + field("not_followed", board.passedOver) +
            field("bytes", board.bytes) + ", \"seconds\": " + seconds3 +
            ", \"dry_run\": " + (board.options.dryRun ? "true" : "false") +
            ", \"stopped\": " + (interruptReceived() != 0 ? "true" : "false") + "}}\n";
        // The summary object goes to standard error, apart from the rows on standard output.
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
    // From here on, counts join only where they apply, except the failures, which are named even
    // at 0: "converted 3 of 5 pictures, 0 failed".
    if (!board.options.cache.empty() && !board.options.dryRun)
        counts += ", " + std::to_string(board.fromCache) + " from the cache";
    if (board.options.update) counts += ", " + std::to_string(board.upToDate) + " up to date";
    counts += ", " + std::to_string(board.failed) + " failed";
    if (board.stale > 0) counts += ", " + std::to_string(board.stale) + " stale";
    if (board.passedOver > 0) counts += ", " + countText(board.passedOver, "folder", "folders") + " not followed";
    if (board.removed > 0)
        counts += ", " + std::to_string(board.removed) + (board.options.dryRun ? " would be removed" : " removed");
    std::string tail;
    if (board.options.dryRun) tail = ", nothing written";
    // The bare word covers an interrupt that arrived without cutting any picture short; otherwise
    // the number already says it.
    if (board.interrupted > 0)
        tail += ", " + std::to_string(board.interrupted) + " interrupted";
    else if (interruptReceived() != 0)
        tail += ", interrupted";
    if (notStarted > 0) tail += ", " + std::to_string(notStarted) + " not started";
    printText(stderr, "qivtool: %s, %s in %.2f s%s\n", counts.c_str(), megabytes(board.bytes).c_str(), seconds,
                 tail.c_str());
    for (std::size_t i = 0; i < board.jobs.size(); ++i) {
        const Outcome& outcome = board.outcomes[i];
        // A fresh Outcome starts as Failed, so without the test of `finished` jobs that were never
        // started would be listed as failures.
        if (outcome.finished && outcome.state == State::Failed)
            printText(stderr, "  failed %s: %s\n", printableText(board.jobs[i].picture).c_str(),
                         printableText(outcome.error).c_str());
    }
    std::fflush(stderr);
}

void recordFailed(Board& board, const std::string& why) {
    std::lock_guard<std::mutex> held(board.lock);
    // A non-empty recordError marks the failure as already said, which is why an empty reason is
    // replaced below: left empty, it would let the message repeat.
    if (!board.recordError.empty()) return;
    board.recordError = why.empty() ? "unknown error" : why;
    // The progress line is only erased here; the next settled outcome draws it again.
    if (board.progress) eraseProgress(board);
    printText(stderr, "qivtool convert: the record %s cannot be written: %s\n", printableText(board.record->path).c_str(),
              printableText(board.recordError).c_str());
    std::fflush(stderr);
}

// Needs board.record to be set, and must be called without board.lock held: recordFailed takes
// that lock itself, and locking it twice on one thread is undefined.
void noteInRecord(Board& board, const std::vector<RecordEntry>& made, const std::vector<std::string>& removed) {
    std::string why;
    if (!addToRunRecord(*board.record, made, removed, why)) recordFailed(board, why);
}
