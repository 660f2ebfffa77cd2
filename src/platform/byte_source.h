// The bytes of an input file, read by offset. A source is either a block
// already in memory (the tests and fuzzers hand bytes in this way; on
// Windows an open file is mapped: a mapped file cannot be cut short there
// while it is open; elsewhere a small file is read whole as it is opened)
// or an open file read with positioned reads (elsewhere a mapping of a file
// that another program truncates would fault).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/file_identity.h"

struct ByteSource {
    const std::uint8_t* memory = nullptr;  // all `size` bytes, when they are in memory
    std::uint64_t size = 0;                // as it was when the file was opened
    std::intptr_t file = -1;               // platform handle of the open file
    std::intptr_t mapping = -1;            // platform handle of the mapping, where there is one
    FileIdentity identity;                 // which file is open
    // The memory stays as long as the source does (a mapped file, or memory
    // its caller keeps that long): rows may be read from it later.
    bool lasting = false;
    std::uint64_t lastRead = UINT64_MAX;        // where the last noted read began
    std::uint64_t prefetchedFrom = UINT64_MAX;  // the lowest offset asked for ahead of time
    std::unique_ptr<std::uint8_t[]> owned;      // a small file's bytes, read whole

    ByteSource() = default;
    ByteSource(const ByteSource&) = delete;
    ByteSource& operator=(const ByteSource&) = delete;
    ~ByteSource();
};

// A source over `size` bytes that the caller keeps in memory; `lasting`
// where they stay as long as the source and what takes it over.
void useMemory(ByteSource& source, const std::uint8_t* data, std::size_t size, bool lasting = false);

// Opens the regular file at `path` for reading (others may go on reading
// it). Fails for a file that cannot be opened, one that is not a regular
// file (a pipe, a device, a folder) and an empty one; `why`, where given,
// then says which. A file of at most kReadWholeUpTo bytes is read whole now
// (POSIX), into memory that lasts as long as the source: its header, its
// kind and its pixels then cost one read, not one each.
bool openByteSource(ByteSource& source, const char* path, std::string* why = nullptr);
constexpr std::uint64_t kReadWholeUpTo = 64u << 10;
void closeByteSource(ByteSource& source);

// Copies the `size` bytes at `offset` to `out`. False when they lie outside
// the source, or the file no longer holds them (it shrank since it was
// opened) or cannot be read.
bool readBytes(const ByteSource& source, std::uint64_t offset, std::size_t size, std::uint8_t* out);

// Notes a read at `offset`. Where the file is being read from its end
// towards its start (the system's own read-ahead only looks forward), keeps
// a window of the bytes below on their way in from the disk. Only a hint.
void noteRead(ByteSource& source, std::uint64_t offset);
