// Which file an open file or a path is, whatever it is called: the same
// file reached by another spelling, a link or a hard link has the same
// identity.
#pragma once

#include <cstdint>

struct FileIdentity {
    std::uint64_t volume = 0;  // the device or volume that holds the file
    std::uint64_t file = 0;    // the file's number on it
    bool known = false;
    // Where the system gives them (POSIX), for a file whose numbers differ
    // by the way it is reached: a layered mount shows one file under two
    // devices; a file system that folds case may number each spelling of a
    // name apart.
    std::uint64_t size = 0;
    std::uint64_t changed = 0;  // its status last changed, in nanoseconds; 0: not known
    std::uint64_t modified = 0;  // its content last written, in nanoseconds (with `changed`)
    std::uint64_t folderVolume = 0, folderFile = 0;  // the folder it was opened in
    std::uint64_t nameKey = 0;  // its name there, case folded and hashed; 0: not known
};

inline bool sameFile(const FileIdentity& a, const FileIdentity& b) {
    return a.known && b.known && a.volume == b.volume && a.file == b.file;
}

// Whether two identities from two devices are one file seen through a
// layered mount (an overlay): the same number, size and time of change.
inline bool sameFileAcrossLayers(const FileIdentity& a, const FileIdentity& b) {
    return a.known && b.known && a.volume != b.volume && a.file == b.file && a.changed != 0 &&
           a.changed == b.changed && a.size == b.size;
}
