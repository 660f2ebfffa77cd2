// Which file an open file or a path is, whatever it is called: the same
// file reached by another spelling, a link or a hard link has the same
// identity.
#pragma once

#include <cstdint>

struct FileIdentity {
    std::uint64_t volume = 0;  // the device or volume that holds the file
    std::uint64_t file = 0;    // the file's number on it
    bool known = false;
};

inline bool sameFile(const FileIdentity& a, const FileIdentity& b) {
    return a.known && b.known && a.volume == b.volume && a.file == b.file;
}
