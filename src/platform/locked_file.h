// A small file that several runs (on this machine or on others sharing the
// folder) keep together: each takes the file's lock before it writes it,
// so that one run's writes never interleave with another's.
//
// What each call promises:
// - openLockedFile: the file is made when missing (readable and writable
//   by its owner alone, readable by others), and its name is on the disk
//   before the call returns. A symbolic link or anything but a regular file
//   at `path` is refused: the run never writes through a name into another
//   file. Opened `readOnly`, it is never locked nor written.
// - lockFile: waits for the lock as `LockWait` says; an interrupt ends the
//   wait. Once held, the handle is the file the path names now: a file
//   another run replaced meanwhile is opened again and locked in its turn.
// - appendToLockedFile: the bytes follow everything in the file and are on
//   the disk before the call returns. A power cut during the call leaves a
//   prefix of them at most.
// - replaceLockedFile: a new file holding exactly the bytes takes the
//   path's name (written and flushed first, then renamed over it, the
//   folder flushed on POSIX; the lock moves to it), so that a power cut
//   leaves the old bytes or the new, and a hard link to the old file (a
//   snapshot) keeps the old bytes. Where Windows cannot rename over a file
//   that other runs hold open (no POSIX rename: before Windows 10, FAT),
//   the bytes are written in place, where a power cut can leave a mix that
//   readers must check, and a file with a second name is refused rather
//   than written through.
// - Reading needs no lock where the file is only ever replaced whole or
//   appended to: a reader sees a prefix of some whole version.
// The lock is the system's (POSIX: an open-file-description lock, else
// flock; Windows: LockFileEx), so that a run that ends, however it ends,
// lets it go. Where the file system has no locks the calls go on without.
#pragma once

#include <cstdint>
#include <string>

struct LockedFile {
    std::intptr_t handle = -1;
    std::string path;
    bool locked = false;
    bool readOnly = false;
    LockedFile() = default;
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;
    ~LockedFile();
};

// Opens the file at `path` for reading and writing (or reading alone),
// made when missing (with `create`; else false when it is not there, `why`
// empty).
bool openLockedFile(LockedFile& file, const char* path, bool create, std::string& why, bool readOnly = false);

// Closes it (and so lets go of its lock); opened again by openLockedFile.
void closeLockedFile(LockedFile& file);

// How long lockFile waits, and whom it tells that it waits.
struct LockWait {
    double seconds = -1;  // at most this long; < 0: until the lock comes or an interrupt
    // Called once, when the lock has not come within half a second, with
    // who holds it where that can be known ("pid 1234"; else empty).
    void (*waiting)(void* context, const std::string& holder) = nullptr;
    void* context = nullptr;
};
enum class LockResult { Held, TimedOut, Interrupted, Failed };
// Takes the lock. Other than Held, `why` says why not (who held it, where
// that can be known).
LockResult lockFile(LockedFile& file, const LockWait& wait, std::string& why);
void unlockFile(LockedFile& file);

// Whether the file belongs to the running user and no other user can write
// it (POSIX: its owner and mode bits, where its file system keeps them: on
// one that keeps none, such as exFAT, its owner alone; Windows: not told,
// taken as true). `why` says why not.
bool lockedFileIsOwn(LockedFile& file, std::string& why);
// How many names the file has (hard links).
std::uint64_t linksOfLockedFile(LockedFile& file);

// The file's bytes from `offset`, at most `most` of them.
bool readLockedFile(LockedFile& file, std::string& bytes, std::string& why, std::uint64_t offset = 0,
                    std::uint64_t most = UINT64_MAX);
// Where the next bytes that may not be zero lie at or after `offset`: a
// hole of a sparse file is passed over (the file's size when none).
std::uint64_t nextDataOfLockedFile(LockedFile& file, std::uint64_t offset);
bool sizeOfLockedFile(LockedFile& file, std::uint64_t& size, std::string& why);
bool appendToLockedFile(LockedFile& file, const std::string& bytes, std::string& why);
bool replaceLockedFile(LockedFile& file, const std::string& bytes, std::string& why);

// A folder that one process at a time follows (a watch writing into an
// output folder): claimed for as long as the claim lives, however the
// process ends. POSIX: a lock on the folder itself (flock), nothing made in
// it; Windows: a named mutex for the folder's identity. False when another
// process holds it (`holder`: "pid N" where that can be known); where the
// system has no such lock the claim goes on without.
struct FolderClaim {
    std::intptr_t handle = -1;
    FolderClaim() = default;
    FolderClaim(const FolderClaim&) = delete;
    FolderClaim& operator=(const FolderClaim&) = delete;
    ~FolderClaim();
};
bool claimFolder(FolderClaim& claim, const char* folder, std::string& holder);
