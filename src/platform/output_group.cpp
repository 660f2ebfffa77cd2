// The parts of a group of results that are the same on every platform.
#include "platform/output_file.h"

namespace {

// How long the first result of a group may wait for its name (and its
// line in a report).
constexpr std::chrono::milliseconds kLongestWait{100};

}  // namespace

void addToOutputGroup(OutputGroup& group, OutputFile& file, std::chrono::steady_clock::time_point began) {
    if (group.files.empty()) group.began = began;
    group.files.push_back(&file);
}

std::chrono::steady_clock::time_point outputGroupDeadline(const OutputGroup& group) {
    return group.began + kLongestWait;
}

bool outputGroupIsDue(const OutputGroup& group) {
    return !group.files.empty() &&
           (group.files.size() >= group.limit || std::chrono::steady_clock::now() >= outputGroupDeadline(group));
}

bool commitOutputFile(OutputFile& file) {
    OutputGroup group;
    group.files.push_back(&file);
    bool committed = false;
    commitOutputGroup(group, &committed);
    return committed;
}
