// The record of the runs into one output folder: for each result there,
// the picture and the mask it was made from, each as it was when read (its
// stamp, its digest, and where the stamp cannot tell an edit its checksum), the options
// that shape its bytes, the format of the tool that made it, and the
// result's own stamp. `--update` decides from it, stale results are found
// through it, and only results it made are ever removed.
//
// The file, ".qivtool-record.jsonl" in the output folder, is JSON lines:
// a first line {"qivtool_record": 1}, then one line a result made
// ({"result": ...}) or removed ({"removed": ...}); a later line for a
// result takes the place of an earlier one. Each line ends in its own
// checksum ("check": CRC-32 of the line before it, in hex): a line that
// does not hold, or of a record version this tool does not know, is not
// believed, and its result is made again.
//
// Its promises: a line is added only after its result is durable and
// named, and is on the disk before the result is reported; after a power
// cut or an interrupt the record names no result that was not made as it
// says (a result since changed is told by its stamp), and at worst asks
// for more work than needed. Every run that writes it reads and writes it
// under its lock; one that only reads it (the sheet, export) takes none.
// The record is replaced whole, never written through a link: a line's
// length is capped (a longer one is spoiled, not believed), so that memory
// follows the live entries whatever the file holds, and a record grown far
// beyond its live entries is written anew, compact, by the next run.
//
// Trust: a record is believed only where the running user owns it and no
// other user can write it. Another's record decides nothing: its results
// are made again, none of them is removed, and it is replaced by a record
// of this run's own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_identity.h"
#include "convert/content_digest.h"
#include "platform/file_stamp.h"
#include "platform/locked_file.h"

constexpr const char* kRecordName = ".qivtool-record.jsonl";
constexpr int kRecordVersion = 1;
// The version of the bytes a result holds for the same picture, mask and
// options: bumped whenever a change to the tool changes them, so that
// every result is made again.
constexpr int kResultFormat = 1;

// A source as read: its path as the run named it, its stamp, and its
// checksum where the stamp was taken too soon after a change to tell a
// later one.
struct RecordedSource {
    std::string path;  // empty: none (a picture without a mask)
    // The path from the output folder, normalised, '/' between names
    // ("<name>_key": "../art/hero.tga"): the same however the run spelt it
    // (art, ./art, $PWD/art) and wherever the tree was checked out. Empty in
    // the lines of a tool that kept none: `path` then decides.
    std::string key;
    FileStamp stamp;
    bool hasCheck = false;
    std::uint32_t check = 0;  // CRC-32 of the whole file
    // What the file held as it was read ("<name>_digest"): where its stamp
    // differs, as in a copy of the tree, the same digest means the same
    // file. Unknown in the lines of a tool that kept none.
    ContentDigest digest;
};

struct RecordEntry {
    std::string result;  // relative to the output folder, '/' between names
    RecordedSource picture, mask;
    std::string options;  // "type=auto", "type=tga", ...
    bool follow = false;  // made by a run that walked the folders links lead to
    int format = 0;
    std::int32_t width = 0, height = 0;
    std::string kind;  // "TGA", "BMP", "PNG"
    std::string order;  // the result's colour bytes: "bgra" or "rgba" (see resultOrder)
    std::uint64_t bytes = 0;
    FileStamp resultStamp;
    ContentDigest resultDigest;  // the result's bytes as made ("result_digest")
    // CRC-32 of the result's first row and of its last as made ("rows_check":
    // both in hex): what tells a copy of it, however its stamps changed, from
    // one whose rows another tool turned the other way.
    bool hasRowChecks = false;
    std::uint32_t firstRowCheck = 0, lastRowCheck = 0;
    std::string converted;  // when, UTC, "2026-12-17T18:40:00Z"
    std::size_t lineBytes = 0;  // the length of the line it was read from
    bool fromOther = false;     // read from another writer's record file in the folder
};

struct RunRecord {
    std::string path;
    std::string folder;  // the output folder
    std::string name;    // this writer's file in it (see runRecordName)
    // The other writers' record files read beside it, and how many of
    // their entries were newer than this file's (a merge worth writing).
    std::vector<std::string> others;
    std::size_t newerFromOthers = 0;
    LockedFile file;
    std::unordered_map<std::string, RecordEntry> entries;  // by result
    std::size_t lines = 0;  // lines read, the first included
    std::size_t added = 0;  // lines this run added since
    std::uint64_t bytes = 0;      // the file's length when it was read
    std::uint64_t liveBytes = 0;  // the lines of its live entries
    bool trusted = true;   // see above: false, and `distrust` says why
    std::string distrust;
    LockWait wait;         // how long a run waits for another's lock
    // Where the last read ended (just after its last whole line; 0: a read
    // again begins at the start), the file it read and its bytes just
    // before that end: what rereadRunRecord checks before it reads on.
    std::uint64_t readEnd = 0;
    FileIdentity readIdentity;
    std::string readTail;
    bool headerKnown = false;  // the first line was this version's
    bool heldForRun = false;   // its lock is held until releaseRunRecord
};

// The file a writer keeps its lines in: kRecordName for a run of every
// picture, ".qivtool-record.shard-K-of-N.jsonl" for share K of N, so that
// the output folders of shards (of a CI matrix, of a farm's machines)
// copied into one keep every share's record. Every record file in the
// folder is read, a result's latest line taking the place of the others;
// a run of every picture writes them all into kRecordName once it holds
// its lock, and removes each it could lock.
std::string runRecordName(int shardIndex, int shardCount);

// The longest line the record believes.
constexpr std::size_t kLongestRecordLine = 1 << 20;

// Opens the record in `folder` (made when missing, with `create`; only
// for reading with `readOnly`). False when it cannot be had: `why` says
// why, or is empty where it is simply not there.
bool openRunRecord(RunRecord& record, const std::string& folder, bool create, std::string& why,
                   bool readOnly = false, const std::string& name = kRecordName);
// Reads every line that holds into `entries` (taking the lock meanwhile,
// unless the record was opened only for reading).
bool readRunRecord(RunRecord& record, std::string& why);
// readRunRecord for a record read before (opened again since): where the
// file is the one read last time and its bytes up to where that read ended
// are as they were, only the lines added since are read, into the entries
// that read found; else the whole file, as readRunRecord reads it.
bool rereadRunRecord(RunRecord& record, std::string& why);
// Takes the record's lock for the whole run, until releaseRunRecord (or
// the file is closed): another run into the same file waits its turn
// (bounded by `wait`), then reads what this one made, so that two --update
// runs never convert the same pictures. The record's own calls then take
// the lock no more. Readers (the sheet, export, the library) never wait.
bool holdRunRecord(RunRecord& record, std::string& why);
void releaseRunRecord(RunRecord& record);
// The other writers' record files in the record's folder, each locked at
// once or not at all: true where every one is (no other run is writing
// into the folder meanwhile), held as long as `held` lives.
bool holdOtherWriters(const RunRecord& record, std::vector<std::unique_ptr<LockedFile>>& held);
// Lets go of the file (its entries kept, for rereadRunRecord): held by no
// one between the passes of a watch, another run may replace it.
void closeRunRecord(RunRecord& record);
// Adds results made and results removed, under the lock, durable before it
// returns.
bool addToRunRecord(RunRecord& record, const std::vector<RecordEntry>& made, const std::vector<std::string>& removed,
                    std::string& why);
// addToRunRecord for entries made anew without converting (new stamps of
// the same bytes): where they are most of the record and the run has held
// it since it read it, the record is written anew at once instead, rather
// than grown by as many lines and compacted after.
bool restampRunRecord(RunRecord& record, const std::vector<RecordEntry>& restamped, std::string& why);
// Writes the record anew with one line a result, when it has grown well
// beyond that: the lines read again under the lock, so that another run's
// are kept.
bool compactRunRecord(RunRecord& record, std::string& why);

// One line of the record, its line end included; and back (false for a
// line that does not hold). `removed` gets a removal line's result.
std::string recordLine(const RecordEntry& entry);
bool parseRecordLine(std::string_view line, RecordEntry& entry, std::string& removed);

// The colour order of the entry's result: as recorded, or for a line of a
// tool that did not record it, the picture's own (red first from a BMP).
std::string resultOrder(const RecordEntry& entry);

// The records that hold results, each folder's looked for and read once,
// by any of the threads that share it.
struct RecordFinder {
    struct Folder {
        bool holdsRecord = false;
        std::shared_ptr<RunRecord> record;  // null where it holds none, or one that cannot be read
        std::string why;  // why a record it holds cannot be read
    };
    std::mutex lock;
    std::unordered_map<std::string, Folder> folders;
};

// The record that holds the result at `path` (the first in its folder or
// one above it), and that result's entry; false when that record does not
// know it, cannot be read, or there is none.
bool findRecordedResult(RecordFinder& finder, const std::string& path, RecordEntry& entry);
bool findRecordedResult(const std::string& path, RecordEntry& entry);

// `path` (as a run names it, from its working folder) as a source's key:
// from `outDir`, normalised, '/' between names; absolute where no way
// leads from one to the other (another drive).
std::string recordedSourceKey(const std::string& path, const std::string& outDir);
// Where a recorded source is, as this run names it: by its key from
// `outDir`, else its path.
std::string recordedSourcePath(const RecordedSource& source, const std::string& outDir);


// Now, UTC, as the record writes it.
std::string utcNow();
