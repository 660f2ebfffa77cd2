/*
 * Gives processes that share a regular file turns at it, and reads, appends to or rewrites it by
 * explicit offsets. openLockedFile puts the descriptor in the LockedFile that the other calls use;
 * lockFile and unlockFile bracket the work, and the destructor closes it. Reading and writing do
 * not take the lock themselves, so a caller holds it across a read and the write that depends on
 * it. A failure leaves its reason in `why`.
 */
#include "platform/locked_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/folders.h"
#include "platform/system_error.h"

namespace {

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

}  // namespace

LockedFile::~LockedFile() {
    if (handle >= 0) close(fdOf(*this));  // the lock goes with the descriptor
}

bool openLockedFile(LockedFile& file, const char* path, bool create, std::string& why) {
    why.clear();
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    bool made = false;
    if (fd < 0 && errno == ENOENT) {
        // `why` stays empty here, which tells a missing file from one that failed to open.
        if (!create) return false;
        // O_EXCL makes `made` true only for the run that really created the file. One that loses
        // the race gets EEXIST and opens the winner's file instead.
        fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        made = fd >= 0;
        if (fd < 0 && errno == EEXIST) fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    }
    if (fd < 0) return errno == ELOOP ? (why = "a symbolic link, not a file of qivtool's", false) : failed(why);
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        why = "not a regular file";
        close(fd);
        return false;
    }
    // Not waiting mattered only for opening something other than a regular file.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    file.handle = fd;
    // The new name on the disk.
    return !made || syncFolderOf(path, why);
}

void lockFile(LockedFile& file) {
    if (file.handle < 0 || file.locked) return;
    // A zero length reaches to the end of the file however far it grows, so appended bytes are
    // covered too.
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    int status;
    while ((status = fcntl(fdOf(file), F_OFD_SETLKW, &whole)) != 0 && errno == EINTR) {
    }
    // A kernel without open-file-description locks answers EINVAL; flock then locks the whole
    // file.
    if (status != 0 && errno == EINVAL) {
        while ((status = flock(fdOf(file), LOCK_EX)) != 0 && errno == EINTR) {
        }
    }
    // ENOLCK and the like: a file system without locks; go on without.
    file.locked = true;
}

void unlockFile(LockedFile& file) {
    if (file.handle < 0 || !file.locked) return;
    struct flock whole = {};
    whole.l_type = F_UNLCK;
    whole.l_whence = SEEK_SET;
    if (fcntl(fdOf(file), F_OFD_SETLK, &whole) != 0) flock(fdOf(file), LOCK_UN);
    file.locked = false;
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

// The end is looked up and then written to in two steps, so the lock must be held or two appends
// could land on the same offset.
bool appendToLockedFile(LockedFile& file, const std::string& bytes, std::string& why) {
    struct stat info;
    if (fstat(fdOf(file), &info) != 0) return failed(why);
    return writeAll(fdOf(file), bytes, info.st_size, why) && flushed(fdOf(file), why);
}

// The new bytes are on the disk before the old tail is cut off: 40 bytes over 100 leave old bytes
// 40 to 99 in place until ftruncate. Emptying the file first would risk losing both contents.
bool rewriteLockedFile(LockedFile& file, const std::string& bytes, std::string& why) {
    return writeAll(fdOf(file), bytes, 0, why) && flushed(fdOf(file), why) &&
           (ftruncate(fdOf(file), static_cast<off_t>(bytes.size())) == 0 || failed(why)) &&
           flushed(fdOf(file), why);
}
