#include "qivtool/up_to_date.h"

#include <cstdint>

#include "convert/content_digest.h"
#include "convert/run_record.h"
#include "platform/file_stamp.h"
#include "platform/native_path.h"

std::string shapingOptions(const ConvertOptions& options) {
    return "type=" + (options.type.empty() ? std::string("auto") : options.type) +
           (options.order.empty() ? "" : " order=" + options.order);
}

namespace {

// Whether the recorded source is the one at `path`: by its key, the same
// however a run spelt it; in a line that kept none, by the path as spelt.
bool sameSource(const RecordedSource& recorded, const std::string& path, const std::string& outDir) {
    if (recorded.path.empty() || path.empty()) return recorded.path.empty() && path.empty();
    if (!recorded.key.empty())
        return pathKey(nativePath(recorded.key)) == pathKey(nativePath(recordedSourceKey(path, outDir)));
    return recorded.path == path || nativePath(recorded.path).lexically_normal() == nativePath(path).lexically_normal();
}

// Whether the source at `path` still holds the content its checksum was
// taken of.
bool sameContent(const RecordedSource& source, const std::string& path) {
    ContentDigest digest;
    std::uint32_t check = 0;
    return digestOfFile(path, digest, &check) && check == source.check;
}

// A source as it is now, against the record, and as the record is to keep
// it (`now`): the same stamp, and where the stamp could not tell an edit,
// the same content (`rewrite` set once the stamp now can tell, so that the
// record drops the checksum); or, where the stamp moved, as in a copy of
// the tree, the same digest (`rewrite` set: the record keeps the new stamp).
bool sourceHolds(const RecordedSource& recorded, const std::string& path, StampReader& stamps, std::int64_t clock,
                 RecordedSource& now, bool& rewrite) {
    now = recorded;
    const FileStamp stamp = stampOfPath(stamps, path.c_str());
    if (sameStamp(recorded.stamp, stamp)) {
        if (!recorded.hasCheck) return true;
        if (!sameContent(recorded, path)) return false;
        if (!stampIsRacy(stamp, clock)) {
            now.hasCheck = false;
            rewrite = true;
        }
        return true;
    }
    ContentDigest digest;
    std::uint32_t check = 0;
    if (!recorded.digest.known || !stamp.known || stamp.size != recorded.stamp.size ||
        !digestOfFile(path, digest, &check) || !sameDigest(digest, recorded.digest))
        return false;
    now.stamp = stamp;
    now.hasCheck = stampIsRacy(stamp, clock);
    now.check = check;
    rewrite = true;
    return true;
}

// The result as made, stamped `now` (read here); `rewrite` set where its
// stamp moved.
bool resultHolds(const RecordEntry& recorded, const std::string& path, StampReader& stamps, FileStamp& now,
                 bool& rewrite) {
    now = stampOfPath(stamps, path.c_str());
    if (!resultAsMade(recorded, path, now)) return false;
    if (!sameStamp(recorded.resultStamp, now)) rewrite = true;
    return true;
}

// Whether the record says the job's result is what a conversion now would
// make: the same picture and mask, unchanged, the same options and format,
// and the result as it was made; `rewritten`, what the record is to say
// of it now, where `rewrite` is set.
bool recordHolds(const RecordEntry& recorded, const Job& job, const std::string& options, const std::string& outDir,
                 std::int64_t clock, StampReader& stamps, RecordEntry& rewritten, bool& rewrite) {
    rewrite = false;
    if (recorded.format != kResultFormat || recorded.options != options ||
        !sameSource(recorded.picture, job.picture, outDir) || !sameSource(recorded.mask, job.mask, outDir))
        return false;
    RecordedSource picture, mask;
    FileStamp result;
    if (!sourceHolds(recorded.picture, job.picture, stamps, clock, picture, rewrite) ||
        (!job.mask.empty() && !sourceHolds(recorded.mask, job.mask, stamps, clock, mask, rewrite)) ||
        !resultHolds(recorded, job.result, stamps, result, rewrite))
        return false;
    if (rewrite) {
        rewritten = recorded;
        rewritten.picture = picture;
        if (!job.mask.empty()) rewritten.mask = mask;
        rewritten.resultStamp = result;
        // As this run names them, and their keys where an older line had none.
        rewritten.picture.path = job.picture;
        rewritten.mask.path = job.mask;
        rewritten.picture.key = recordedSourceKey(job.picture, outDir);
        rewritten.mask.key = recordedSourceKey(job.mask, outDir);
    }
    return true;
}

}  // namespace

bool resultAsMade(const RecordEntry& recorded, const std::string& path, const FileStamp& now) {
    if (sameStamp(recorded.resultStamp, now)) return true;
    ContentDigest digest;
    return recorded.resultDigest.known && now.known && now.size == recorded.bytes && digestOfFile(path, digest) &&
           sameDigest(digest, recorded.resultDigest);
}

void stampSource(RecordedSource& source, const std::string& path, const std::string& outDir, std::int64_t clock,
                 const FileIdentity& opened) {
    source = {};
    source.path = path;
    if (path.empty()) return;
    source.key = recordedSourceKey(path, outDir);
    source.stamp = stampOfOpenedFile(opened);
    if (!source.stamp.known) source.stamp = stampOfPath(path.c_str());
    // The digest, and the checksum where the stamp is too new to tell the
    // next edit, from one read.
    const bool racy = source.stamp.known && stampIsRacy(source.stamp, clock);
    source.hasCheck = digestOfFile(path, source.digest, racy ? &source.check : nullptr) && racy;
}

bool sourceUnchanged(const RecordedSource& source) {
    if (source.path.empty()) return true;
    return sameStamp(source.stamp, stampOfPath(source.path.c_str())) && (!source.hasCheck || sameContent(source, source.path));
}

const RecordEntry* upToDateEntry(const std::string& shaping, const std::string& outDir, const Job& job,
                                 const RunRecord& record, StampReader& stamps, RecordEntry& rewritten, bool& rewrite) {
    rewrite = false;
    const auto at = record.entries.find(job.key);
    if (!job.refused.empty() || !record.trusted || at == record.entries.end() ||
        !recordHolds(at->second, job, shaping, outDir, stampClockNow(), stamps, rewritten, rewrite))
        return nullptr;
    return &at->second;
}
