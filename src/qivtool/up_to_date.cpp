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

bool samePath(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return a.empty() && b.empty();
    return a == b || nativePath(a).lexically_normal() == nativePath(b).lexically_normal();
}

// Whether the source's content is still the one its checksum was taken of.
bool sameContent(const RecordedSource& source) {
    std::uint32_t check = 0;
    return checksumOfFile(source.path, check) && check == source.check;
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
        if (!sameContent(recorded)) return false;
        if (!stampIsRacy(stamp, clock)) {
            now.hasCheck = false;
            rewrite = true;
        }
        return true;
    }
    ContentDigest digest;
    if (!recorded.digest.known || !stamp.known || stamp.size != recorded.stamp.size || !digestOfFile(path, digest) ||
        !sameDigest(digest, recorded.digest))
        return false;
    now.stamp = stamp;
    now.hasCheck = stampIsRacy(stamp, clock) && checksumOfFile(path, now.check);
    rewrite = true;
    return true;
}

// The result as made: its stamp, or the same bytes under another stamp.
bool resultHolds(const RecordEntry& recorded, const std::string& path, StampReader& stamps, FileStamp& now,
                 bool& rewrite) {
    now = stampOfPath(stamps, path.c_str());
    if (sameStamp(recorded.resultStamp, now)) return true;
    ContentDigest digest;
    if (!recorded.resultDigest.known || !now.known || now.size != recorded.bytes || !digestOfFile(path, digest) ||
        !sameDigest(digest, recorded.resultDigest))
        return false;
    rewrite = true;
    return true;
}

// Whether the record says the job's result is what a conversion now would
// make: the same picture and mask, unchanged, the same options and format,
// and the result as it was made; `rewritten`, what the record is to say
// of it now, where `rewrite` is set.
bool recordHolds(const RecordEntry& recorded, const Job& job, const std::string& options, std::int64_t clock,
                 StampReader& stamps, RecordEntry& rewritten, bool& rewrite) {
    rewrite = false;
    if (recorded.format != kResultFormat || recorded.options != options || !samePath(recorded.picture.path, job.picture) ||
        !samePath(recorded.mask.path, job.mask))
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
    }
    return true;
}

}  // namespace

void stampSource(RecordedSource& source, const std::string& path, std::int64_t clock, const FileIdentity& opened) {
    source = {};
    source.path = path;
    if (path.empty()) return;
    source.stamp = stampOfOpenedFile(opened);
    if (!source.stamp.known) source.stamp = stampOfPath(path.c_str());
    if (source.stamp.known && stampIsRacy(source.stamp, clock))
        source.hasCheck = checksumOfFile(path, source.check);
    digestOfFile(path, source.digest);
}

bool sourceUnchanged(const RecordedSource& source) {
    if (source.path.empty()) return true;
    return sameStamp(source.stamp, stampOfPath(source.path.c_str())) && (!source.hasCheck || sameContent(source));
}

const RecordEntry* upToDateEntry(const std::string& shaping, const Job& job, const RunRecord& record,
                                 StampReader& stamps, RecordEntry& rewritten, bool& rewrite) {
    rewrite = false;
    const auto at = record.entries.find(job.key);
    if (!job.refused.empty() || !record.trusted || at == record.entries.end() ||
        !recordHolds(at->second, job, shaping, stampClockNow(), stamps, rewritten, rewrite))
        return nullptr;
    return &at->second;
}
