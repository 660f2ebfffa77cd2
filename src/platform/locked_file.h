// A small file that several runs (on this machine or on others sharing the
// folder) keep together: each takes the file's lock before it reads or
// writes it, so that one run's writes never interleave with another's.
//
// What each call promises:
// - openLockedFile: the file is made when missing, and its name is on the
//   disk before the call returns. A symbolic link or anything but a
//   regular file at `path` is refused: the run never writes through a
//   name into another file.
// - appendToLockedFile: the bytes follow everything in the file and are on
//   the disk before the call returns. A power cut during the call leaves a
//   prefix of them at most.
// - rewriteLockedFile: the file holds exactly the bytes, on the disk,
//   before the call returns. A power cut during the call can leave a mix
//   of the old and the new bytes: readers must check what they read.
// The lock is the system's (POSIX: an open-file-description lock, else
// flock; Windows: LockFileEx), so that a run that ends, however it ends,
// lets it go. Where the file system has no locks the calls go on without.
#pragma once

#include <cstdint>
#include <string>

struct LockedFile {
    std::intptr_t handle = -1;
    bool locked = false;
    LockedFile() = default;
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;
    ~LockedFile();
};

// Opens the file at `path` for reading and writing, made when missing (with
// `create`; else false when it is not there, `why` empty).
bool openLockedFile(LockedFile& file, const char* path, bool create, std::string& why);
// Waits for the lock, then holds it until unlockFile.
void lockFile(LockedFile& file);
void unlockFile(LockedFile& file);

struct FileLockHeld {
    explicit FileLockHeld(LockedFile& f) : file(f) { lockFile(file); }
    ~FileLockHeld() { unlockFile(file); }
    FileLockHeld(const FileLockHeld&) = delete;
    FileLockHeld& operator=(const FileLockHeld&) = delete;
    LockedFile& file;
};

// The file's bytes from `offset`, at most `most` of them.
bool readLockedFile(LockedFile& file, std::string& bytes, std::string& why, std::uint64_t offset = 0,
                    std::uint64_t most = UINT64_MAX);
bool sizeOfLockedFile(LockedFile& file, std::uint64_t& size, std::string& why);
bool appendToLockedFile(LockedFile& file, const std::string& bytes, std::string& why);
bool rewriteLockedFile(LockedFile& file, const std::string& bytes, std::string& why);
