#include "platform/output_file.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/identify_files.h"
#include "platform/identify_files_posix.h"
#include "platform/interrupts.h"
#include "platform/system_error.h"

namespace {

constexpr mode_t kNewFileMode = 0666;
constexpr const char* kIsASource = "is a file this run reads, or where its report goes";
// Where a temporary file goes when none can be made in the result's folder.
constexpr const char* kSystemTemporaryFolder = "/tmp";
// Written bytes are sent on their way to the disk in pieces of this size,
// so that making the result durable at the end does not wait for all of it.
constexpr std::uint64_t kWriteBackPiece = 8u << 20;
// The most files a group holds (two descriptors each): groups are ended by
// time before this on the disks measured (20000 small results: groups of at
// most 256 took 1.2 times as long, for four times the commits).
constexpr std::uint64_t kLargestGroup = 4096;

// Notes why the result file failed, in the system's words unless given.
bool failed(OutputFile& file, std::string why = {}) {
    file.error = why.empty() ? lastSystemError() : std::move(why);
    return false;
}

// Emptying a file whose copy failed is a best effort.
void ignoreResult(int) {}

int fdOf(std::intptr_t handle) { return static_cast<int>(handle); }

mode_t currentUmask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// The folder part and the name part of a path; false where the path names
// no file in a folder ("dir/", "..").
bool splitPath(const std::string& path, std::string& folder, std::string& name) {
    const std::size_t slash = path.rfind('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    return !name.empty() && name != "." && name != "..";
}

int openFolder(const std::string& folder) {
    // Read access lets the folder be made durable (fsync) and asked for its
    // flags; a folder that may only be searched still takes the result.
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd >= 0 ? fd : open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// A folder in which files can be added but none removed or replaced.
bool isAppendOnly(int folder) {
    int flags = 0;
    return ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
}

// Why the file at `path` can be neither replaced nor rewritten (its
// append-only or immutable flag), or null.
const char* unchangeable(const char* path) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return nullptr;  // unreadable: the flags are not ours to know; the write will tell
    int flags = 0;
    const bool known = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    close(fd);
    if (known && (flags & FS_IMMUTABLE_FL)) return "is immutable: it cannot be replaced or written";
    if (known && (flags & FS_APPEND_FL)) return "is append-only: it cannot be replaced or rewritten";
    return nullptr;
}

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Every temporary file a run makes carries the run's lock (an
// open-file-description lock on the whole file) for as long as it is open:
// another run, on this machine or on another sharing the folder, in any
// container or pid namespace, removes a leftover temporary only when it
// can take that lock itself, so never one a live run is writing. Where the
// file system has no locks, only the temporaries this machine's runs left
// are removed, by what their names say of their runs.
enum class Lock { Held, Taken, None };  // held by us; by another; no locks here

Lock lockTemporary(int fd, short kind) {
    struct flock range {};
    range.l_type = kind;
    range.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &range) == 0) return Lock::Held;
    return errno == EAGAIN || errno == EACCES ? Lock::Taken : Lock::None;
}

// Whether the name `name` in `folder` still leads to the file open at `fd`.
bool stillNamed(int folder, const char* name, int fd) {
    struct stat named, open;
    return fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// An unnamed file in `folder`, given a name only once it is complete
// (through /proc, which must be there for that). Readable: a copy in place
// reads it back. Locked, for the moment it has a name of our own on its
// way to the result's.
bool openUnnamed(OutputFile& file, int folder) {
    // Whether /proc shows our descriptors: asked of the first such file.
    static std::atomic<int> procShown{-1};
    if (procShown.load(std::memory_order_relaxed) == 0) return false;
    const int fd = openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, kNewFileMode);
    if (fd < 0) return false;
    if (procShown.load(std::memory_order_relaxed) < 0)
        procShown.store(access(procPath(fd).c_str(), F_OK) == 0 ? 1 : 0, std::memory_order_relaxed);
    if (procShown.load(std::memory_order_relaxed) == 0) {
        close(fd);
        return false;
    }
    lockTemporary(fd, F_WRLCK);
    file.handle = fd;
    return true;
}

// Whose a temporary file is: this machine, its boot, this process's pid
// namespace and its pid, as ".qivconv-m<machine>b<boot>n<namespace>p<pid>-"
// before six characters of its own.
struct Owner {
    std::string machine;     // the machine id's first eight hex digits
    std::string boot;        // the boot id's first eight hex digits
    unsigned long long ns;   // the pid namespace's number
    long pid;
};

// The first eight hex digits of the file at `path`, or "0".
std::string firstDigits(const char* path) {
    char id[8] = {};
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "0";
    const ssize_t n = read(fd, id, 8);
    close(fd);
    for (char c : id)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return "0";
    return n == 8 ? std::string(id, 8) : "0";
}

Owner currentOwner() {
    Owner owner{firstDigits("/etc/machine-id"), firstDigits("/proc/sys/kernel/random/boot_id"), 0,
                static_cast<long>(getpid())};
    struct stat ns;
    if (stat("/proc/self/ns/pid", &ns) == 0) owner.ns = static_cast<unsigned long long>(ns.st_ino);
    return owner;
}

// This process, asked once.
const Owner& self() {
    static const Owner owner = currentOwner();
    return owner;
}

const std::string& temporaryPrefix() {
    // A child made by fork keeps its parent's prefix until it runs the tool
    // anew; the tool itself never forks.
    static const std::string prefix = [] {
        const Owner& owner = self();
        return ".qivconv-m" + owner.machine + "b" + owner.boot + "n" + std::to_string(owner.ns) + "p" +
               std::to_string(owner.pid) + "-";
    }();
    return prefix;
}

// What a temporary file's name says of its run, where it is one of ours.
bool ownerOf(const char* name, Owner& owner, bool& locks) {
    char machine[16] = {}, boot[16] = {};
    int end = 0;
    // Runs that lock their temporaries name their machine; earlier ones did not.
    locks = std::sscanf(name, ".qivconv-m%8[0-9a-f]b%8[0-9a-f]n%llup%ld-%n", machine, boot, &owner.ns, &owner.pid,
                        &end) == 4 &&
            end != 0;
    if (!locks &&
        (std::sscanf(name, ".qivconv-b%15[0-9a-f]n%llup%ld-%n", boot, &owner.ns, &owner.pid, &end) != 3 || end == 0))
        return false;
    owner.machine = locks ? machine : "0";
    owner.boot = boot;
    return std::strlen(name + end) == 6;
}

// Whether, by its name alone, a temporary file belongs to a run of this
// machine that is gone.
bool leftByThisMachine(const Owner& owner, bool named) {
    const Owner& us = self();
    if (named && (owner.machine == "0" || owner.machine != us.machine)) return false;
    if (us.boot == "0" || owner.boot == "0") return false;  // a boot not known
    if (us.boot != owner.boot) return true;  // an earlier boot: its processes are all gone
    if (owner.ns != us.ns) return false;  // another namespace's pids are not ours to ask about
    return owner.pid != us.pid && kill(static_cast<pid_t>(owner.pid), 0) != 0 && errno == ESRCH;
}

// Removes the temporary file `name` in `folder` when no live run has it.
void removeIfLeft(int folder, const char* name) {
    Owner owner;
    bool locks = false;
    if (!ownerOf(name, owner, locks)) return;  // not one of ours
    const int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;  // not ours to read: not ours to judge
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return;
    }
    // Removed while its lock is held here, so that no run takes it up meanwhile.
    const Lock lock = lockTemporary(fd, F_RDLCK);
    const bool left = lock == Lock::Held ? locks || leftByThisMachine(owner, false)
                                         : lock == Lock::None && leftByThisMachine(owner, locks);
    if (left && stillNamed(folder, name, fd)) unlinkat(folder, name, 0);
    close(fd);
}

// Removes, once a run for each folder, the temporary files that runs killed
// outright left in it.
void sweepFolder(int folder, const FileIdentity& identity) {
    static std::mutex lock;
    static std::vector<FileIdentity> swept;
    {
        std::lock_guard<std::mutex> held(lock);
        for (const FileIdentity& f : swept)
            if (sameFile(f, identity)) return;
        swept.push_back(identity);
    }
    const int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* entries = fdopendir(listing);
    if (!entries) {
        close(listing);
        return;
    }
    while (const dirent* entry = readdir(entries))
        if (std::strncmp(entry->d_name, ".qivconv-", 9) == 0) removeIfLeft(dirfd(entries), entry->d_name);
    closedir(entries);
}

// A file with a short name of our own in the folder `folderPath` (open at
// `folderFd`), locked, removed on an interrupt.
bool openNamed(OutputFile& file, int folderFd, const std::string& folderPath) {
    if (folderFd < 0) return false;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string pattern = folderPath + "/" + temporaryPrefix() + "XXXXXX";
        // Made and guarded with interrupts held: none falls between the two.
        InterruptsHeld held;
        const int fd = mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) break;
        // A run sweeping the folder may hold the new file's lock for the
        // instant before it removes it: then another name.
        const char* name = pattern.c_str() + folderPath.size() + 1;
        if (lockTemporary(fd, F_WRLCK) == Lock::Taken || !stillNamed(folderFd, name, fd)) {
            close(fd);
            continue;
        }
        file.handle = fd;
        file.tempPath = pattern;
        guardTemporaryFile(file.guard, -1, file.tempPath.c_str());
        fchmod(fd, kNewFileMode & ~currentUmask());
        return true;
    }
    return false;
}

void dropTemporary(OutputFile& file) {
    if (file.handle >= 0) close(fdOf(file.handle));
    file.handle = -1;
    if (file.tempPath.empty() && !file.guard.linked) return;  // an unnamed file: gone as it closed
    InterruptsHeld held;
    if (!file.tempPath.empty()) unlink(file.tempPath.c_str());
    releaseGuard(file.guard);
    file.tempPath.clear();
}

// Extended attributes (access lists, user attributes), except the security
// labels that the system gives every new file itself.
std::vector<std::string> attributeNames(const char* path, int fd) {
    std::vector<std::string> names;
    const ssize_t size = path ? listxattr(path, nullptr, 0) : flistxattr(fd, nullptr, 0);
    if (size <= 0) return names;
    std::vector<char> list(static_cast<std::size_t>(size) + 1, '\0');
    const ssize_t got = path ? listxattr(path, list.data(), list.size() - 1) : flistxattr(fd, list.data(), list.size() - 1);
    for (std::size_t at = 0; got > 0 && at < static_cast<std::size_t>(got); at += std::strlen(list.data() + at) + 1) {
        if (std::strncmp(list.data() + at, "security.", 9) != 0) names.emplace_back(list.data() + at);
    }
    return names;
}

// Gives the new file at `fd` the extended attributes of the earlier file at
// `path` and no others, as a copy that keeps them does.
bool copyAttributes(const char* path, int fd) {
    const std::vector<std::string> earlier = attributeNames(path, -1);
    for (const std::string& name : earlier) {
        const ssize_t size = getxattr(path, name.c_str(), nullptr, 0);
        if (size < 0) return false;
        std::vector<char> value(static_cast<std::size_t>(size) + 1);
        const ssize_t got = getxattr(path, name.c_str(), value.data(), value.size());
        if (got < 0 || fsetxattr(fd, name.c_str(), value.data(), static_cast<std::size_t>(got), 0) != 0) return false;
    }
    for (const std::string& name : attributeNames(nullptr, fd)) {
        bool kept = false;
        for (const std::string& e : earlier) kept = kept || e == name;
        if (!kept && fremovexattr(fd, name.c_str()) != 0) return false;
    }
    return true;
}

// The temporary file that will replace the result, given what the earlier
// file at the path has of its own; false when it cannot be made, or cannot
// be given the earlier file's owner or attributes.
bool openReplacement(OutputFile& file, int folder, const std::string& folderPath, const struct stat* earlier) {
    if (!openUnnamed(file, folder) && !openNamed(file, folder, folderPath)) return false;
    if (!earlier) return true;
    const int fd = fdOf(file.handle);
    // The owner and group the new file got (a setgid folder gives its own
    // group), compared with the earlier file's.
    struct stat made;
    const bool owned = (fstat(fd, &made) == 0 && made.st_uid == earlier->st_uid && made.st_gid == earlier->st_gid) ||
                       fchown(fd, earlier->st_uid, earlier->st_gid) == 0;
    if (!owned || !copyAttributes(file.path.c_str(), fd)) {
        dropTemporary(file);
        return false;
    }
    fchmod(fd, earlier->st_mode & 07777);
    return true;
}

// Opens the result itself, to copy the finished result into; writes go to
// a temporary file meanwhile.
bool openInPlace(OutputFile& file, int folder, const std::string& folderPath, bool exists,
                 const FileIdentity* sources, std::size_t count) {
    int target;
    {
        InterruptsHeld held;
        // An existing file is opened, never created: where only its owner
        // may create files of that name (a sticky folder), it may still be
        // written.
        target = open(file.path.c_str(), O_WRONLY | O_CLOEXEC | (exists ? 0 : O_CREAT), kNewFileMode);
    }
    if (target < 0) return failed(file);
    struct stat info;
    if (fstat(target, &info) != 0 || isSourceOrStream(identityOf(info), sources, count)) {
        close(target);
        return failed(file, kIsASource);
    }
    if (!S_ISREG(info.st_mode)) {
        // A link to a device or a pipe.
        file.handle = target;
        file.direct = true;
        return true;
    }
    bool opened = openUnnamed(file, folder) || openNamed(file, folder, folderPath);
    if (!opened) {
        const int elsewhere = openFolder(kSystemTemporaryFolder);
        opened = (elsewhere >= 0 && openUnnamed(file, elsewhere)) || openNamed(file, elsewhere, kSystemTemporaryFolder);
        if (elsewhere >= 0) close(elsewhere);
    }
    if (!opened) {
        failed(file);
        close(target);
        return false;
    }
    file.target = target;
    file.inPlace = true;
    return true;
}

// Sends the bytes written since the last time on their way to the disk.
void startWriteBack(OutputFile& file, std::uint64_t edge) {
    if (file.pendingTo > file.pendingFrom)
        sync_file_range(fdOf(file.handle), static_cast<off_t>(file.pendingFrom),
                        static_cast<off_t>(file.pendingTo - file.pendingFrom), SYNC_FILE_RANGE_WRITE);
    file.pendingFrom = file.pendingTo = edge;
}

// Notes `size` bytes written at `at`. Only a result that takes a name is
// sent to the disk as it is written; one copied in place is sent at the copy.
void noteWritten(OutputFile& file, std::uint64_t at, std::uint64_t size) {
    const std::uint64_t end = at + size;
    if (end > file.size) file.size = end;
    if (file.direct || file.inPlace) return;
    if (at == file.pendingTo) {
        file.pendingTo = end;
        if (file.pendingTo - file.pendingFrom >= kWriteBackPiece) startWriteBack(file, end);
    } else if (end == file.pendingFrom) {
        file.pendingFrom = at;
        if (file.pendingTo - file.pendingFrom >= kWriteBackPiece) startWriteBack(file, at);
    } else {
        startWriteBack(file, at);
        file.pendingTo = end;
    }
}

// Writes all of `size` bytes: at `offset`, or where the file stands when
// `offset` is negative.
bool writeAll(OutputFile& file, const void* data, std::size_t size, std::int64_t offset) {
    if (file.handle < 0) return false;
    if (interruptReceived() != 0) return failed(file, "interrupted");
    const int fd = fdOf(file.handle);
    const std::uint64_t start = offset < 0 ? file.position : static_cast<std::uint64_t>(offset);
    const std::size_t total = size;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = offset < 0 ? write(fd, p, size) : pwrite(fd, p, size, static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) continue;
            return failed(file);
        }
        if (written == 0) return failed(file, "nothing could be written");
        p += written;
        size -= static_cast<std::size_t>(written);
        if (offset >= 0) offset += written;
    }
    if (offset < 0) file.position += total;
    noteWritten(file, start, total);
    return true;
}

bool isOutOfRoom(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

// Copies the first `size` bytes of `from` to `to`, in the kernel where it
// can, sending them on their way to the disk piece by piece.
bool copyBytes(int from, int to, std::uint64_t size) {
    std::uint64_t done = 0;
    bool inKernel = true;
    std::vector<char> buffer;
    while (done < size) {
        const std::size_t piece = static_cast<std::size_t>(size - done < kWriteBackPiece ? size - done : kWriteBackPiece);
        std::size_t copied = 0;
        while (copied < piece) {
            ssize_t n;
            if (inKernel) {
                off_t in = static_cast<off_t>(done + copied), out = in;
                n = copy_file_range(from, &in, to, &out, piece - copied, 0);
                if (n < 0 && errno != EINTR && done + copied == 0) {
                    // Between file systems that cannot copy to each other.
                    inKernel = false;
                    buffer.resize(kWriteBackPiece);
                    continue;
                }
            } else {
                n = pread(from, buffer.data(), piece - copied, static_cast<off_t>(done + copied));
                if (n > 0) {
                    const ssize_t got = n;
                    for (ssize_t w = 0; w < got; w += n) {
                        n = pwrite(to, buffer.data() + w, static_cast<std::size_t>(got - w),
                                   static_cast<off_t>(done + copied + static_cast<std::uint64_t>(w)));
                        if (n <= 0) return false;
                    }
                    n = got;
                }
            }
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            copied += static_cast<std::size_t>(n);
        }
        sync_file_range(to, static_cast<off_t>(done), static_cast<off_t>(piece), SYNC_FILE_RANGE_WRITE);
        done += piece;
    }
    return true;
}

// Where the file system cannot set space aside: whether `size` bytes fit
// in the file at `fd`, counting the blocks it holds already and those free
// to us. False with ENOSPC when they do not (or it cannot be told).
bool fitsWithoutReserving(int fd, std::uint64_t size) {
    struct stat info;
    struct statvfs room;
    if (fstat(fd, &info) != 0 || fstatvfs(fd, &room) != 0) return false;
    const std::uint64_t block = room.f_frsize ? room.f_frsize : room.f_bsize;
    const std::uint64_t held = static_cast<std::uint64_t>(info.st_blocks) * 512;
    const std::uint64_t free = static_cast<std::uint64_t>(room.f_bavail) * block;
    // The blocks the data takes, and one in 256 more for the file system's
    // own (indirect blocks on a file system without extents).
    const std::uint64_t needed = (size + block - 1) / block * block;
    if (held + free >= needed + needed / 256 + block) return true;
    errno = ENOSPC;
    return false;
}

// The finished result, copied into the earlier file.
bool copyInPlace(OutputFile& file) {
    const int target = fdOf(file.target);
    // One run at a time copies into a file; a second one waits its turn.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    while (fcntl(target, F_OFD_SETLKW, &lock) != 0 && errno == EINTR) {
    }
    // The room first, the earlier result still whole: a result that does
    // not fit leaves it as it was.
    if (file.size > 0 && fallocate(target, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(file.size)) != 0 &&
        (isOutOfRoom(errno) || !fitsWithoutReserving(target, file.size)))
        return failed(file);
    // From the first byte copied, an interrupt empties it.
    guardInPlace(file.guard, file.target);
    const bool copied = copyBytes(fdOf(file.handle), target, file.size) &&
                        ftruncate(target, static_cast<off_t>(file.size)) == 0 && fdatasync(target) == 0;
    InterruptsHeld held;
    if (!copied) {
        failed(file);
        ignoreResult(ftruncate(target, 0));
    }
    guardInPlace(file.guard, -1);
    const bool closed = close(target) == 0;
    file.target = -1;
    if (!closed) {
        failed(file);
        ignoreResult(truncate(file.path.c_str(), 0));
    }
    return copied && closed;
}

// Gives the finished, durable result its name in the result's folder.
bool nameResult(OutputFile& file) {
    const int folder = fdOf(file.folder);
    const std::string self = procPath(fdOf(file.handle));
    // Where nothing is at the name yet, an unnamed file takes it at once.
    if (file.tempPath.empty() && !file.earlier &&
        linkat(AT_FDCWD, self.c_str(), folder, file.name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    // Otherwise no interrupt falls between the steps.
    InterruptsHeld held;
    if (!file.tempPath.empty()) {
        if (renameat(AT_FDCWD, file.tempPath.c_str(), folder, file.name.c_str()) != 0) return false;
        // Its name is the result's now: nothing for an interrupt to remove.
        releaseGuard(file.guard);
        file.tempPath.clear();
        return true;
    }
    // Under a name of our own first, then moved over the earlier one.
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, 0) != sizeof random) return false;
        std::string name = temporaryPrefix();
        for (unsigned char r : random) name += "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[r % 62];
        if (linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        if (renameat(folder, name.c_str(), folder, file.name.c_str()) == 0) return true;
        unlinkat(folder, name.c_str(), 0);
        return false;
    }
    return false;
}

// Makes the result's name survive a power cut: the folder's fsync. A folder
// opened only for searching (O_PATH) cannot be synced; that is no failure.
bool syncFolder(OutputFile& file) {
    return fsync(fdOf(file.folder)) == 0 || errno == EBADF || errno == EINVAL || failed(file);
}

}  // namespace

OutputFile::~OutputFile() { abandonOutputFile(*this); }

bool createOutputFile(OutputFile& file, const char* path, const FileIdentity* sources, std::size_t count) {
    abandonOutputFile(file);
    file.path = path;
    file.error.clear();
    file.direct = file.inPlace = file.earlier = false;
    file.size = file.position = file.pendingFrom = file.pendingTo = 0;
    if (file.path.empty()) return failed(file, "no path");

    // What is at the path, and where a link leads.
    struct stat link, info;
    const bool named = lstat(path, &link) == 0;
    const bool isLink = named && S_ISLNK(link.st_mode);
    const bool exists = isLink ? stat(path, &info) == 0 : named;
    if (!isLink) info = link;
    if (exists && isSourceOrStream(identityOf(info), sources, count)) return failed(file, kIsASource);
    if (exists && S_ISSOCK(info.st_mode)) return failed(file, "is a socket, which takes no file");
    if (exists && S_ISFIFO(info.st_mode) && !file.pipesWait)
        return failed(file, "is a pipe: a result goes into one only where it is named as the one result");
    if (exists && !S_ISREG(info.st_mode)) {
        // A device or a pipe (a folder fails to open). Opened once, never
        // truncated, and judged by what was opened: a link swapped in
        // meanwhile may name a file.
        const int fd = open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0) return failed(file);
        struct stat opened {};
        if (fstat(fd, &opened) != 0 || isSourceOrStream(identityOf(opened), sources, count) ||
            S_ISREG(opened.st_mode)) {
            close(fd);
            return failed(file, S_ISREG(opened.st_mode) ? "changed while it was being opened" : kIsASource);
        }
        file.handle = fd;
        file.direct = true;
        return true;
    }
    std::string folderPath;
    if (!splitPath(file.path, folderPath, file.name)) return failed(file, "names no file");
    // An existing file that we may not write stays as it is, as it would
    // if it were opened for writing in place; so does one that may only
    // grow or not change at all.
    if (exists && access(path, W_OK) != 0) return failed(file);
    if (exists) {
        const char* refusal = unchangeable(path);
        if (refusal) return failed(file, refusal);
    }
    const int folder = openFolder(folderPath);
    if (folder < 0) return failed(file, "its folder cannot be opened: " + lastSystemError());
    file.folder = folder;
    file.earlier = exists;
    struct stat folderInfo;
    file.folderIdentity = fstat(folder, &folderInfo) == 0 ? identityOf(folderInfo) : FileIdentity{};
    if (file.folderIdentity.known) sweepFolder(folder, file.folderIdentity);
    // Where names fold case, a source in the same folder under another
    // spelling is the same file, whatever its number says.
    for (std::size_t i = 0; i < count; ++i) {
        if (sources[i].nameKey != 0 && sources[i].folderVolume == folderInfo.st_dev &&
            sources[i].folderFile == folderInfo.st_ino && sources[i].nameKey == foldedNameKey(file.name.c_str()))
            return failed(file, kIsASource);
    }

    if (!isLink && !(exists && (info.st_nlink > 1 || isAppendOnly(folder))) &&
        openReplacement(file, folder, folderPath, exists ? &info : nullptr))
        return true;
    return openInPlace(file, folder, folderPath, exists, sources, count);
}

bool reserveOutputFile(OutputFile& file, std::uint64_t size) {
    if (file.handle < 0 || file.direct || size == 0) return true;
    return fallocate(fdOf(file.handle), 0, 0, static_cast<off_t>(size)) == 0 || !isOutOfRoom(errno) || failed(file);
}

bool writeOutputFile(OutputFile& file, const void* data, std::size_t size) { return writeAll(file, data, size, -1); }

bool writeOutputFileAt(OutputFile& file, const void* data, std::size_t size, std::uint64_t offset) {
    return writeAll(file, data, size, static_cast<std::int64_t>(offset));
}

bool readOutputFileAt(const OutputFile& file, void* out, std::size_t size, std::uint64_t offset) {
    if (file.handle < 0 || file.direct) return false;
    auto* bytes = static_cast<std::uint8_t*>(out);
    while (size > 0) {
        const ssize_t n = pread(fdOf(file.handle), bytes, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

void startOutputGroup(OutputGroup& group, std::size_t sharers) {
    group.files.clear();
    struct rlimit limit;
    std::uint64_t descriptors = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        // The soft limit may rise to the hard one: a batch may use them.
        if (limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &limit);
            getrlimit(RLIMIT_NOFILE, &limit);
        }
        if (limit.rlim_cur != RLIM_INFINITY) descriptors = limit.rlim_cur;
    }
    // Two descriptors a waiting file; a quarter of them for all the groups.
    const std::uint64_t each = descriptors / 4 / 2 / (sharers > 0 ? sharers : 1);
    group.limit = static_cast<std::size_t>(std::clamp<std::uint64_t>(each, 1, kLargestGroup));
}

void commitOutputGroup(OutputGroup& group, bool* committed) {
    const auto fileAt = [&](std::size_t i) -> OutputFile& { return *group.files[i]; };
    // A device takes no name; a copy in place keeps the earlier name.
    std::vector<std::size_t> named;
    for (std::size_t i = 0; i < group.files.size(); ++i) {
        OutputFile& file = fileAt(i);
        committed[i] = false;
        if (file.handle < 0) continue;
        if (file.direct) {
            InterruptsHeld held;
            committed[i] = close(fdOf(file.handle)) == 0 || failed(file);
            file.handle = -1;
        } else if (file.inPlace) {
            committed[i] = copyInPlace(file);
        } else {
            named.push_back(i);
            continue;
        }
        abandonOutputFile(file);
    }
    // 1. The bytes: one file alone by its fdatasync; several by one syncfs
    // of each file system they are on (a new result is on its folder's;
    // each file's own where that fails).
    if (named.size() == 1) {
        OutputFile& file = fileAt(named[0]);
        committed[named[0]] = fdatasync(fdOf(file.handle)) == 0 || failed(file);
    } else {
        std::vector<std::pair<std::uint64_t, bool>> systems;
        for (std::size_t i : named) {
            OutputFile& file = fileAt(i);
            const FileIdentity& folder = file.folderIdentity;
            auto seen = std::find_if(systems.begin(), systems.end(),
                                     [&](const auto& system) { return folder.known && system.first == folder.volume; });
            if (seen == systems.end()) {
                systems.emplace_back(folder.volume, folder.known && syncfs(fdOf(file.handle)) == 0);
                seen = systems.end() - 1;
            }
            committed[i] = seen->second || fdatasync(fdOf(file.handle)) == 0 || failed(file);
        }
    }
    // 2. The names.
    for (std::size_t i : named) committed[i] = committed[i] && (nameResult(fileAt(i)) || failed(fileAt(i)));
    // 3. Each folder once, after the last name put in it; a folder that
    // cannot be made durable fails every file named in it.
    const auto sameFolder = [&](std::size_t a, std::size_t b) {
        return a == b || sameFile(fileAt(a).folderIdentity, fileAt(b).folderIdentity);
    };
    std::vector<std::size_t> synced;
    for (std::size_t i : named) {
        if (!committed[i] || std::any_of(synced.begin(), synced.end(), [&](std::size_t j) { return sameFolder(j, i); }))
            continue;
        synced.push_back(i);
        if (syncFolder(fileAt(i))) continue;
        for (std::size_t other : named) {
            if (other < i || !sameFolder(other, i)) continue;
            committed[other] = false;
            fileAt(other).error = fileAt(i).error;
        }
    }
    for (std::size_t i : named) abandonOutputFile(fileAt(i));
    group.files.clear();
}

void abandonOutputFile(OutputFile& file) {
    if (file.handle < 0 && file.target < 0 && file.folder < 0 && !file.guard.linked) return;
    dropTemporary(file);
    if (file.target >= 0) close(fdOf(file.target));
    file.target = -1;
    file.inPlace = false;
    if (file.folder >= 0) close(fdOf(file.folder));
    file.folder = -1;
}
