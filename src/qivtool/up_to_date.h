// Whether a result is up to date, decided in one place from the record of
// the runs: the stamps it keeps of each picture, mask and result, and the
// content where a stamp was taken too soon after a change to tell the next
// one. A run asks before it converts a picture, and stamps the sources it
// read for the record.
#pragma once

#include <cstdint>
#include <string>

#include "qivtool/convert_plan.h"

struct FileIdentity;
struct FileStamp;
struct RecordEntry;
struct RecordedSource;
struct RunRecord;
struct StampReader;

// The options that shape a result's bytes, as the record keeps them.
std::string shapingOptions(const ConvertOptions& options);

// The record's entry for the job when it says the job's result is up to
// date (the same picture and mask, unchanged, the same options and format,
// and the result as it was made), else null. A file whose stamp moved
// while its bytes did not (a copy of the tree: a restored cache, a fresh
// clone, `tar -p`, `cp -a`) is told by its digest. `rewrite` is set where
// the record is to say it anew, as `rewritten` says it: the stamps found
// now, or a checksum no longer needed.
const RecordEntry* upToDateEntry(const std::string& shaping, const std::string& outDir, const Job& job,
                                 const RunRecord& record, StampReader& stamps, RecordEntry& rewritten, bool& rewrite);

// Whether the result at `path`, stamped `now`, is the one the record made:
// its stamp, or (a copy of the folder, a restored cache) the same bytes by
// their digest.
bool resultAsMade(const RecordEntry& recorded, const std::string& path, const FileStamp& now);

// The stamp of a source as read for a result, its digest, and its
// checksum where the stamp was taken too soon after a change to tell the
// next one. The stamp
// is the open file's, taken as it was opened, before its bytes were read
// (else the path's, looked at now, before they are).
// Its key is its path from `outDir`.
void stampSource(RecordedSource& source, const std::string& path, const std::string& outDir, std::int64_t clock,
                 const FileIdentity& opened);

// Whether a source is still as stampSource found it (after the conversion
// read it): else it changed while it was read, and the result is not
// recorded (the next run makes it again).
bool sourceUnchanged(const RecordedSource& source);
