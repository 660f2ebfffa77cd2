#include "platform/locked_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>
#include <thread>

#include "platform/folders.h"
#include "platform/interrupts.h"
#include "platform/system_error.h"

namespace {

// Owner read and write, others read: a file no other user can write.
constexpr mode_t kRecordMode = 0644;

int fdOf(const LockedFile& file) { return static_cast<int>(file.handle); }

bool failed(std::string& why) {
    why = lastSystemError();
    return false;
}

// pwrite may take only part of the bytes, so each round goes on from what was written: 10 bytes at
// 100, of which 4 are taken, leave 6 for 104. Empty `bytes` succeed without a call.
bool writeAll(int fd, const std::string& bytes, off_t at, std::string& why) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failed(why);
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// EINVAL means that this kind of file cannot be synced, which counts as success.
bool flushed(int fd, std::string& why) { return fdatasync(fd) == 0 || errno == EINVAL || failed(why); }

enum class Try { Taken, Busy, NoLocks };

// One try at the lock, without waiting.
Try tryLock(int fd) {
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    int status;
    while ((status = fcntl(fd, F_OFD_SETLK, &whole)) != 0 && errno == EINTR) {
    }
    if (status != 0 && errno == EINVAL) {
        while ((status = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
    }
    if (status == 0) return Try::Taken;
    return errno == EAGAIN || errno == EACCES || errno == EWOULDBLOCK ? Try::Busy : Try::NoLocks;
}

// Who holds a lock on the file: "pid N", or empty where it cannot be told.
// The system's table of locks names the process of a POSIX lock; an
// open-file-description lock is found among the processes' open files,
// each of which lists the locks it holds.
std::string holderOf(int fd) {
    struct stat info;
    if (fstat(fd, &info) != 0) return {};
    char device[64];
    std::snprintf(device, sizeof device, " %02x:%02x:%llu ", major(info.st_dev), minor(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino));
    const auto heldIn = [&](const std::string& line, long& pid) {
        // "1: OFDLCK ADVISORY WRITE -1 08:01:5678 0 EOF"; waiters carry "->".
        if (line.find("->") != std::string::npos || line.find(device) == std::string::npos) return false;
        char kind[16], mode[16], access[16];
        return std::sscanf(line.c_str(), "%*[^:]: %15s %15s %15s %ld", kind, mode, access, &pid) == 4;
    };
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        long pid = 0;
        if (heldIn(line, pid) && pid > 0) return "pid " + std::to_string(pid);
    }
    DIR* processes = opendir("/proc");
    if (!processes) return {};
    std::string found;
    const std::string self = std::to_string(getpid());
    while (const dirent* process = readdir(processes)) {
        if (process->d_name[0] < '1' || process->d_name[0] > '9' || self == process->d_name) continue;
        const std::string folder = std::string("/proc/") + process->d_name + "/fdinfo";
        DIR* files = opendir(folder.c_str());
        if (!files) continue;
        while (const dirent* file = readdir(files)) {
            if (file->d_name[0] == '.') continue;
            std::ifstream details(folder + "/" + file->d_name);
            for (std::string line; found.empty() && std::getline(details, line);) {
                long pid = 0;
                if (line.compare(0, 5, "lock:") == 0 && heldIn(line.substr(5) + " ", pid))
                    found = std::string("pid ") + process->d_name;
            }
            if (!found.empty()) break;
        }
        closedir(files);
        if (!found.empty()) break;
    }
    closedir(processes);
    return found;
}

// Whether the file system of the folder holding `path` keeps the
// permissions a file is made with: a file made there for the owner alone,
// looked at, then gone. Where none can be made, it is taken to keep them.
bool keepsPermissions(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::string name = folder + "/.qivtool-probe-XXXXXX";
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) return true;
        unlink(name.c_str());
        fchmod(fd, 0600);
    }
    struct stat info;
    const bool kept = fstat(fd, &info) == 0 && (info.st_mode & 077) == 0;
    close(fd);
    return kept;
}

// Whether the open file is still the one the path names.
bool stillNamed(const LockedFile& file) {
    struct stat opened, named;
    return fstat(fdOf(file), &opened) == 0 && lstat(file.path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

}  // namespace

LockedFile::~LockedFile() {
    if (handle >= 0) close(fdOf(*this));  // the lock goes with the descriptor
}

void closeLockedFile(LockedFile& file) {
    if (file.handle >= 0) close(fdOf(file));  // the lock goes with the descriptor
    file.handle = -1;
    file.locked = false;
}

bool openLockedFile(LockedFile& file, const char* path, bool create, std::string& why, bool readOnly) {
    why.clear();
    const int access = readOnly ? O_RDONLY : O_RDWR;
    int fd = open(path, access | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    bool made = false;
    if (fd < 0 && errno == ENOENT) {
        if (!create || readOnly) return false;
        fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kRecordMode);
        made = fd >= 0;
        if (fd < 0 && errno == EEXIST) fd = open(path, access | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    }
    if (fd < 0) return errno == ELOOP ? (why = "a symbolic link, not a file of qivtool's", false) : failed(why);
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        why = "not a regular file";
        close(fd);
        return false;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (file.handle >= 0) close(fdOf(file));
    file.handle = fd;
    file.path = path;
    file.readOnly = readOnly;
    file.locked = false;
    // The new name on the disk.
    return !made || syncFolderOf(path, why);
}

LockResult lockFile(LockedFile& file, const LockWait& wait, std::string& why) {
    if (file.handle < 0 || file.readOnly) return LockResult::Failed;
    if (file.locked) return LockResult::Held;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    bool told = false;
    for (;;) {
        const Try got = tryLock(fdOf(file));
        // A file system without locks: go on without.
        if (got != Try::Busy) {
            file.locked = true;
            // Replaced by another run while this one waited: the new file's turn.
            if (got == Try::Taken && !stillNamed(file)) {
                unlockFile(file);
                std::string reopened;
                if (!openLockedFile(file, file.path.c_str(), true, reopened)) {
                    why = reopened;
                    return LockResult::Failed;
                }
                continue;
            }
            return LockResult::Held;
        }
        if (interruptReceived() != 0) {
            why = "interrupted while waiting for the run holding it";
            return LockResult::Interrupted;
        }
        const double waited = std::chrono::duration<double>(Clock::now() - start).count();
        if (wait.seconds >= 0 && waited >= wait.seconds) {
            const std::string holder = holderOf(fdOf(file));
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", wait.seconds);
            why = std::string("waited ") + seconds + " s for the run holding it" +
                  (holder.empty() ? "" : " (" + holder + ")");
            return LockResult::TimedOut;
        }
        if (!told && waited >= 0.5) {
            told = true;
            if (wait.waiting) wait.waiting(wait.context, holderOf(fdOf(file)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void unlockFile(LockedFile& file) {
    if (file.handle < 0 || !file.locked) return;
    struct flock whole = {};
    whole.l_type = F_UNLCK;
    whole.l_whence = SEEK_SET;
    if (fcntl(fdOf(file), F_OFD_SETLK, &whole) != 0) flock(fdOf(file), LOCK_UN);
    file.locked = false;
}

bool lockedFileIsOwn(LockedFile& file, std::string& why) {
    struct stat info;
    if (fstat(fdOf(file), &info) != 0) return failed(why);
    if (info.st_uid != geteuid()) {
        why = "it belongs to another user";
        return false;
    }
    if ((info.st_mode & 022) != 0) {
        // A file system that keeps no permissions (FAT, exFAT, many shares)
        // shows every file writable by all, whatever is asked of it: there
        // the mount decides who writes, and the owner is what can be told.
        // Where the bits can be taken away, others could write it so far.
        if (keepsPermissions(file.path)) {
            why = "other users can write it";
            return false;
        }
    }
    return true;
}

std::uint64_t linksOfLockedFile(LockedFile& file) {
    struct stat info;
    return fstat(fdOf(file), &info) == 0 ? static_cast<std::uint64_t>(info.st_nlink) : 1;
}

bool sizeOfLockedFile(LockedFile& file, std::uint64_t& size, std::string& why) {
    struct stat info;
    if (fstat(fdOf(file), &info) != 0) return failed(why);
    size = static_cast<std::uint64_t>(info.st_size);
    return true;
}

bool readLockedFile(LockedFile& file, std::string& bytes, std::string& why, std::uint64_t offset, std::uint64_t most) {
    bytes.clear();
    std::uint64_t size = 0;
    if (!sizeOfLockedFile(file, size, why)) return false;
    if (offset >= size) return true;
    // No underflow, as `offset` is below `size` here: 100 bytes read from 90 with `most` 64 give
    // 10.
    bytes.resize(static_cast<std::size_t>(std::min(size - offset, most)));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = pread(fdOf(file), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(why);
        if (n == 0) break;  // shorter than it said: what is there
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return true;
}

std::uint64_t nextDataOfLockedFile(LockedFile& file, std::uint64_t offset) {
    const off_t at = lseek(fdOf(file), static_cast<off_t>(offset), SEEK_DATA);
    if (at >= 0) return static_cast<std::uint64_t>(at);
    std::uint64_t size = offset;
    std::string why;
    // ENXIO: nothing but a hole to the end. Any other answer: no holes known.
    if (errno == ENXIO && sizeOfLockedFile(file, size, why)) return std::max(size, offset);
    return offset;
}

// The end is looked up and then written to in two steps, so the lock must be held or two appends
// could land on the same offset.
bool appendToLockedFile(LockedFile& file, const std::string& bytes, std::string& why) {
    struct stat info;
    if (fstat(fdOf(file), &info) != 0) return failed(why);
    return writeAll(fdOf(file), bytes, info.st_size, why) && flushed(fdOf(file), why);
}

bool replaceLockedFile(LockedFile& file, const std::string& bytes, std::string& why) {
    const std::string::size_type slash = file.path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.path.substr(0, slash);
    const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) return failed(why);
    const std::string name = slash == std::string::npos ? file.path : file.path.substr(slash + 1);
    // An unnamed file where the file system makes one, else a name of our
    // own; written and flushed before it takes the record's name.
    int fd = openat(folderFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, kRecordMode);
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    // An unnamed file is named through /proc: where that is hidden, a name.
    if (fd >= 0 && access(self, F_OK) != 0) {
        close(fd);
        fd = -1;
    }
    std::string temporary;
    InterruptGuard guard;
    if (fd < 0) {
        for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
            unsigned char random[6];
            if (getrandom(random, sizeof random, 0) != sizeof random) break;
            temporary = name + ".";
            for (unsigned char r : random) temporary += "abcdefghijklmnopqrstuvwxyz0123456789"[r % 36];
            InterruptsHeld held;
            fd = openat(folderFd, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kRecordMode);
            if (fd >= 0) guardTemporaryFile(guard, folderFd, temporary.c_str());
            if (fd < 0 && errno != EEXIST) break;
        }
    }
    const auto drop = [&](bool system) {
        if (system) why = lastSystemError();
        if (fd >= 0) close(fd);
        InterruptsHeld held;
        if (!temporary.empty()) unlinkat(folderFd, temporary.c_str(), 0);
        releaseGuard(guard);
        close(folderFd);
        return false;
    };
    if (fd < 0) return drop(true);
    // Nobody else knows the new file yet: its lock is had at once, and held
    // from the moment it bears the name.
    if (tryLock(fd) == Try::Busy || !writeAll(fd, bytes, 0, why) || !flushed(fd, why)) return drop(why.empty());
    fchmod(fd, kRecordMode);
    {
        InterruptsHeld held;
        bool named;
        if (temporary.empty()) {
            // A name of our own for an instant, then the record's.
            for (int attempt = 0; attempt < 100; ++attempt) {
                unsigned char random[6];
                if (getrandom(random, sizeof random, 0) != sizeof random) break;
                temporary = name + ".";
                for (unsigned char r : random) temporary += "abcdefghijklmnopqrstuvwxyz0123456789"[r % 36];
                if (linkat(AT_FDCWD, self, folderFd, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
                if (errno != EEXIST) return drop(true);
                temporary.clear();
            }
            if (temporary.empty()) return drop(true);
        }
        named = renameat(folderFd, temporary.c_str(), folderFd, name.c_str()) == 0;
        if (!named) {
            why = lastSystemError();
            unlinkat(folderFd, temporary.c_str(), 0);
        }
        releaseGuard(guard);
        temporary.clear();
        if (!named) {
            close(fd);
            close(folderFd);
            return false;
        }
    }
    // The old file's lock goes with its descriptor: a run waiting on it
    // finds the record replaced and waits for this one's.
    close(fdOf(file));
    file.handle = fd;
    file.locked = true;
    const bool synced = fsync(folderFd) == 0 || errno == EINVAL || errno == EBADF || failed(why);
    close(folderFd);
    return synced;
}

FolderClaim::~FolderClaim() {
    if (handle >= 0) close(static_cast<int>(handle));  // the lock goes with the descriptor
}

bool claimFolder(FolderClaim& claim, const char* folder, std::string& holder) {
    holder.clear();
    const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return true;  // nothing there to claim yet: the run says why it cannot write there
    int status;
    while ((status = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (status != 0 && errno == EWOULDBLOCK) {
        holder = holderOf(fd);
        close(fd);
        return false;
    }
    if (claim.handle >= 0) close(static_cast<int>(claim.handle));
    claim.handle = fd;
    return true;
}
