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
//
// Results are made durable and named in groups (one result is a group of
// one); see OutputGroup for what a commit promises.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/file_identity.h"
#include "platform/interrupts.h"

struct OutputFile {
    std::intptr_t handle = -1;   // what the result is written into
    std::string path;            // the result path as named
    std::string tempPath;        // the temporary file, where it has a name
    std::intptr_t target = -1;   // the earlier result: copied into in place, or (Windows) held until replaced
    bool direct = false;         // a device or a pipe, written as the bytes come
    // Set by the caller before the file is created: a pipe at the path is
    // written when its reader comes (as cp does), else refused at once.
    bool pipesWait = true;
    bool inPlace = false;        // the finished result is copied into `target`
    bool earlier = false;        // an earlier result is there to be replaced
    std::intptr_t folder = -1;   // POSIX: the result's folder, where it takes its name
    std::string name;            // POSIX: the result's name in that folder
    FileIdentity folderIdentity; // POSIX: that folder (and the file system a new result is on)
    std::uint64_t size = 0;      // how far the bytes written reach
    std::uint64_t position = 0;  // where the next write in sequence goes
    // Written, and not yet sent on its way to the disk.
    std::uint64_t pendingFrom = 0;
    std::uint64_t pendingTo = 0;
    std::string error;      // why the last call failed, in words
    InterruptGuard guard;   // what an interrupt undoes of it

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
// Writes all of `size` bytes or fails (also once the run is interrupted).
bool writeOutputFile(OutputFile& file, const void* data, std::size_t size);
// Whether the file takes writes at any offset (a file, not a pipe or a
// device): then it can be filled in any order.
inline bool outputFileIsSeekable(const OutputFile& file) { return file.handle != -1 && !file.direct; }
// Writes all of `size` bytes at `offset` of a seekable file, or fails.
bool writeOutputFileAt(OutputFile& file, const void* data, std::size_t size, std::uint64_t offset);
// Reads back `size` bytes at `offset` of what was written (not yet
// committed); false where the file cannot be read through its handle.
bool readOutputFileAt(const OutputFile& file, void* out, std::size_t size, std::uint64_t offset);
// Results written and waiting to be made durable and named together.
//
// What commitOutputGroup promises, for every file in the group:
// 1. Its bytes are on the disk before it takes its name (fdatasync of the
//    file, or for several files one syncfs of each file system they are on;
//    Windows: FlushFileBuffers, then a move written through).
// 2. Its name is on the disk before the commit returns: each folder is
//    fsynced once, after the last name put in it.
// 3. A file that fails leaves the result path as it was (a failed final
//    copy in place leaves it empty) and nothing of its own, and does not
//    hold back the others. An interrupt that ends the process during the
//    commit does the same for the files not yet named (interrupts.h); one
//    that waits for the run to finish lets the commit complete.
// A waiting file holds two descriptors (the file and its folder) and its
// line in a report waits with it: a group is due for its commit when it
// holds `limit` files, or when its first file's work began 100 ms ago.
struct OutputGroup {
    std::vector<OutputFile*> files;  // written, not committed; owned by the caller
    std::chrono::steady_clock::time_point began;
    std::size_t limit = 1;
};
// An empty group, for one of `sharers` groups that hold files at once (one
// filling while another is committed, say): together they hold at most a
// quarter of the process's descriptors (POSIX: the soft limit is first
// raised to the hard one), and a group at most 256 files.
void startOutputGroup(OutputGroup& group, std::size_t sharers);
// Adds a written file whose work began at `began`.
void addToOutputGroup(OutputGroup& group, OutputFile& file, std::chrono::steady_clock::time_point began);
bool outputGroupIsDue(const OutputGroup& group);
// When a group that holds a file falls due by its wait.
std::chrono::steady_clock::time_point outputGroupDeadline(const OutputGroup& group);
// Commits every file of the group as promised above; `committed[i]` tells
// how it went for `files[i]` (why not: its `error`). Leaves the group empty.
void commitOutputGroup(OutputGroup& group, bool* committed);
// A group of one.
bool commitOutputFile(OutputFile& file);
// Closes the file and drops what was written; the earlier result stays.
void abandonOutputFile(OutputFile& file);
