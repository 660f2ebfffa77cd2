#include "qivtool/up_to_date.h"

#include <cstdint>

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

}  // namespace

void stampSource(RecordedSource& source, const std::string& path, std::int64_t clock, const FileIdentity& opened) {
    source = {};
    source.path = path;
    if (path.empty()) return;
    source.stamp = stampOfOpenedFile(opened);
    if (!source.stamp.known) source.stamp = stampOfPath(path.c_str());
    if (source.stamp.known && stampIsRacy(source.stamp, clock))
        source.hasCheck = checksumOfFile(path, source.check);
}

bool sourceUnchanged(const RecordedSource& source) {
    if (source.path.empty()) return true;
    return sameStamp(source.stamp, stampOfPath(source.path.c_str())) && (!source.hasCheck || sameContent(source));
}


const RecordEntry* upToDateEntry(const std::string& shaping, const Job& job, const RunRecord& record,
                                 StampReader& stamps, bool& refresh) {
    const auto at = record.entries.find(job.key);
    if (!job.refused.empty() || !record.trusted || at == record.entries.end() ||
        !recordHolds(at->second, job, shaping, stampClockNow(), stamps, refresh))
        return nullptr;
    return &at->second;
}
