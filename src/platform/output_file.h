// The result file. It is written under a temporary name in the result's
// folder and moved into place only when complete, so that no other program
// sees a half-written file and a failed or interrupted run leaves an
// earlier file intact. Where a new file could not take the earlier file's
// place without changing what it is, the result is written in place, as an
// editor that keeps a file's identity does: a symbolic link (the file it
// names is written, created when missing), a file with more than one hard
// link, an owner or attributes that a new file would not get, a folder in
// which no new file can be made. A failed or interrupted write in place
// leaves the file empty. A path naming something other than a regular file
// (a device, a pipe) is written directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct OutputFile {
    std::intptr_t handle = -1;
    std::string path;      // where the finished file goes
    std::string tempPath;  // empty when writing directly to `path`
    bool inPlace = false;  // a regular file written in place
    std::intptr_t held = -1;  // Windows: the earlier result, held so that nobody opens it meanwhile

    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();  // abandons a file that was not committed
};

// Creates the file, no other program sharing it while it is open.
bool createOutputFile(OutputFile& file, const char* path);
// Tells the file system how large the file will be, so that it can set
// the space aside at once rather than as the writes arrive. Only a hint.
void reserveOutputFile(OutputFile& file, std::uint64_t size);
// Writes all of `size` bytes or fails.
bool writeOutputFile(OutputFile& file, const void* data, std::size_t size);
// Whether the file takes writes at any offset (a file, not a pipe or a
// device): then it can be filled in any order.
inline bool outputFileIsSeekable(const OutputFile& file) { return !file.tempPath.empty() || file.inPlace; }
// Writes all of `size` bytes at `offset` of a seekable file, or fails.
bool writeOutputFileAt(OutputFile& file, const void* data, std::size_t size, std::uint64_t offset);
// Closes the file and moves it into place. On failure nothing is left at
// the temporary name and the result path keeps what it held before.
bool commitOutputFile(OutputFile& file);
// Closes the file and removes what was written under the temporary name.
void abandonOutputFile(OutputFile& file);
