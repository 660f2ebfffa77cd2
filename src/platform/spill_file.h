// Scratch room on the disk for what a reader cannot hold in memory (the
// passes of a large interlaced picture, rows wanted in another order than
// the file stores them). The file has no name anyone can open (POSIX: an
// unnamed file in the temporary folder; Windows: a file the system removes
// when its handle closes, however the process ends), so nothing of it is
// left behind, and only this process reads what it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct SpillFile {
    std::intptr_t handle = -1;
    SpillFile() = default;
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;
    ~SpillFile();
};

// Opens an empty scratch file in the system's temporary folder; on failure
// `why` says why.
bool openSpillFile(SpillFile& file, std::string& why);
// Writes or reads `size` bytes at `offset`: all of them, or false with `why`.
bool writeSpillFile(SpillFile& file, std::uint64_t offset, const std::uint8_t* data, std::size_t size,
                    std::string& why);
bool readSpillFile(const SpillFile& file, std::uint64_t offset, std::uint8_t* out, std::size_t size,
                   std::string& why);
