// A line of the record of the runs, as a damaged or hand-edited record
// could hold it: the input is sealed with its own checksum (so that the
// fields, not the checksum, are what is tried), then read. A line that is
// read must be written back as a line that reads as the same entry.
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "convert/run_record.h"

namespace {

bool same(const RecordedSource& a, const RecordedSource& b) {
    return a.path == b.path && a.stamp.known == b.stamp.known && (!a.stamp.known || sameStamp(a.stamp, b.stamp)) &&
           a.hasCheck == b.hasCheck && (!a.hasCheck || a.check == b.check);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    if (body.find('\n') != std::string::npos) return 0;  // one line
    char check[16];
    std::snprintf(check, sizeof check, "%08lx", crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    const std::string line = body + ", \"check\": \"" + check + "\"}";
    RecordEntry entry;
    std::string removed;
    if (!parseRecordLine(line, entry, removed) || !removed.empty()) return 0;
    std::string again = recordLine(entry);
    again.pop_back();  // its line end
    RecordEntry back;
    if (!parseRecordLine(again, back, removed) || back.result != entry.result || !same(back.picture, entry.picture) ||
        !same(back.mask, entry.mask) || back.options != entry.options || back.format != entry.format ||
        back.width != entry.width || back.height != entry.height || back.kind != entry.kind ||
        back.bytes != entry.bytes || back.converted != entry.converted ||
        back.resultStamp.known != entry.resultStamp.known)
        std::abort();
    return 0;
}
