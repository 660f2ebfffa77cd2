// The result file. The new result is written into a temporary file and
// reaches the disk before it takes the result's name, so that no other
// program sees a half-written file, a failed, interrupted or killed run
// leaves the earlier result as it was, and a power cut leaves either the
// earlier result or the new one. The temporary file has no name at all
// where the file system allows (nothing can be left behind), else a short
// name of our own in the result's folder.
//
// The earlier result is replaced whole, keeping its owner, permissions and
// attributes. Where a new file could not take its place without changing
// what it is (a symbolic link, more than one hard link, an owner or
// attributes that cannot be given to a new file, a folder in which no file
// can be made or renamed), the finished result is copied into the earlier
// file instead, as an editor that keeps a file's identity does: only that
// final copy can leave it empty, never half written, and two runs copying
// into one file take turns. A path naming a device or a pipe is written
// directly. A path naming a file the run reads (the picture or the mask,
// by any spelling or link) or standard output or standard error is
// refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/file_identity.h"

struct OutputFile {
    std::intptr_t handle = -1;   // what the result is written into
    std::string path;            // the result path as named
    std::string tempPath;        // the temporary file, where it has a name
    std::intptr_t target = -1;   // the earlier result: copied into in place, or (Windows) held until replaced
    bool direct = false;         // a device or a pipe, written as the bytes come
    bool inPlace = false;        // the finished result is copied into `target`
    bool earlier = false;        // an earlier result is there to be replaced
    std::intptr_t folder = -1;   // POSIX: the result's folder, where it takes its name
    std::string name;            // POSIX: the result's name in that folder
    std::uint64_t size = 0;      // how far the bytes written reach
    std::uint64_t position = 0;  // where the next write in sequence goes
    // Written, and not yet sent on its way to the disk.
    std::uint64_t pendingFrom = 0;
    std::uint64_t pendingTo = 0;
    std::string error;  // why the last call failed, in words
    int guard = -1;     // what an interrupt undoes of it (see interrupts.h)

    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();  // abandons a file that was not committed
};

// Creates the result file for `path`, no other program sharing it while it
// is open. Fails, touching nothing, where `path` names one of the `count`
// files in `sources`, standard output or standard error.
bool createOutputFile(OutputFile& file, const char* path, const FileIdentity* sources = nullptr,
                      std::size_t count = 0);
// Sets aside the space for a result of `size` bytes at once rather than as
// the writes arrive. False only when the file system says there is no room
// or the size is over a limit: the run cannot succeed.
bool reserveOutputFile(OutputFile& file, std::uint64_t size);
// Writes all of `size` bytes or fails.
bool writeOutputFile(OutputFile& file, const void* data, std::size_t size);
// Whether the file takes writes at any offset (a file, not a pipe or a
// device): then it can be filled in any order.
inline bool outputFileIsSeekable(const OutputFile& file) { return file.handle != -1 && !file.direct; }
// Writes all of `size` bytes at `offset` of a seekable file, or fails.
bool writeOutputFileAt(OutputFile& file, const void* data, std::size_t size, std::uint64_t offset);
// Makes the result durable and gives it the result's name (or copies it
// into the earlier file). On failure nothing is left of the temporary file
// and the result path keeps what it held before (a failed copy in place
// leaves it empty).
bool commitOutputFile(OutputFile& file);
// Commits many files at once, as commitOutputFile does each: their bytes
// reach the disk together (one flush of each file system where the
// platform has one) before each takes its name, and each folder is made
// durable once. `committed[i]` tells each file's outcome.
void commitOutputFiles(OutputFile* const* files, std::size_t count, bool* committed);
// Closes the file and drops what was written; the earlier result stays.
void abandonOutputFile(OutputFile& file);
