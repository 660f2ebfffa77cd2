// What a run of `convert` shows as it goes: a line (or JSON row) for each
// picture as it is settled, the progress line on a terminal, the folders
// passed over, the summary, and the record's failure, said once; and the
// counts they are made of, under one lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "convert/picture_kind.h"
#include "qivtool/convert_plan.h"
#include "qivtool/watch_pass.h"

struct RecordEntry;
struct RunRecord;

using Clock = std::chrono::steady_clock;

// Interrupted: failed because the run was interrupted while it was written
// (its result dropped, an earlier one kept), not for anything of its own.
enum class State { Failed, Converted, UpToDate, WouldConvert, Interrupted };

struct Outcome {
    bool finished = false;  // recorded, whatever its state
    State state = State::Failed;
    std::int32_t width = 0;
    std::int32_t height = 0;
    PictureKind kind = nullptr;
    std::uint64_t bytes = 0;
    double milliseconds = 0;
    std::string order;  // the result's colour bytes, "bgra" or "rgba"; empty: no result
    std::string note;  // the picture's name says another kind than its content
    bool fromCache = false;  // made from the cache of results, not converted
    std::string error;
};

// What the run shows as it goes, under one lock.
struct Board {
    Board(const ConvertOptions& o, const std::vector<Job>& j) : options(o), jobs(j), outcomes(j.size()) {}
    const ConvertOptions& options;
    const std::vector<Job>& jobs;
    std::vector<Outcome> outcomes;
    std::size_t done = 0;
    std::size_t converted = 0;
    std::size_t fromCache = 0;  // results made from the cache (not among `converted`)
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

// A picture's outcome: counted, its line printed, the progress drawn.
void settleOutcome(Board& board, std::size_t index, Outcome outcome);

// Draws the progress line when it is due (or `last`), or again when a line
// erased it.
void drawProgress(Board& board, bool last = false);

// The folders the walks passed over, a line each (not failures).
void printPassedOver(Board& board, const std::vector<PassedOver>& passed);

// The summary and the failures again, on standard error; with --json, one
// object a script reads.
void printSummary(Board& board);

// Adds to the record; a record that cannot be written is said once, and
// fails the run (the results stay: the next run makes them again).
void recordFailed(Board& board, const std::string& why);
// Adds the results made and the keys removed to the record (recordFailed
// where it cannot be written).
void noteInRecord(Board& board, const std::vector<RecordEntry>& made, const std::vector<std::string>& removed);
