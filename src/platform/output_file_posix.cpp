#include "platform/output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/interrupts.h"

namespace {

constexpr mode_t kNewFileMode = 0666;

// Emptying a file that failed is a best effort.
void ignoreResult(int) {}

mode_t currentUmask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Extended attributes beyond the security labels that every new file gets
// from the system anyway (access lists, user attributes): a new file would
// not carry them.
bool hasOwnAttributes(const char* path) {
    const ssize_t size = listxattr(path, nullptr, 0);
    if (size <= 0) return false;
    std::vector<char> names(static_cast<std::size_t>(size) + 1, '\0');
    const ssize_t got = listxattr(path, names.data(), names.size() - 1);
    if (got <= 0) return false;
    for (std::size_t at = 0; at < static_cast<std::size_t>(got); at += std::strlen(names.data() + at) + 1) {
        if (std::strncmp(names.data() + at, "security.", 9) != 0) return true;
    }
    return false;
}

// A short name of our own in the result's folder: it fits wherever the
// result's own name fits.
std::string temporaryPattern(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    return folder + ".qivconv-XXXXXX";
}

bool openInPlace(OutputFile& file) {
    InterruptsHeld held;
    const int fd = open(file.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kNewFileMode);
    if (fd < 0) return false;
    struct stat info;
    file.handle = fd;
    file.inPlace = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (file.inPlace) guardOutputFile(fd, nullptr);
    return true;
}

// Creates the temporary file; false when it cannot be made, or cannot be
// given the earlier file's owner.
bool openTemporary(OutputFile& file, const struct stat* earlier) {
    const std::string pattern = temporaryPattern(file.path);
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    InterruptsHeld held;
    const int fd = mkstemp(name.data());
    if (fd < 0) return false;
    if (earlier && (earlier->st_uid != geteuid() || earlier->st_gid != getegid()) &&
        fchown(fd, earlier->st_uid, earlier->st_gid) != 0) {
        close(fd);
        unlink(name.data());
        return false;
    }
    // The finished file gets the permissions that an earlier file at the
    // path had, or those of a newly created file.
    fchmod(fd, earlier ? (earlier->st_mode & 07777) : (kNewFileMode & ~currentUmask()));
    file.handle = fd;
    file.tempPath = name.data();
    guardOutputFile(fd, file.tempPath.c_str());
    return true;
}

}  // namespace

OutputFile::~OutputFile() { abandonOutputFile(*this); }

bool createOutputFile(OutputFile& file, const char* path) {
    file.path = path;
    file.tempPath.clear();
    file.inPlace = false;
    if (file.path.empty()) return false;

    struct stat link;
    if (lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) return openInPlace(file);

    struct stat info;
    const bool exists = stat(path, &info) == 0;
    if (exists && !S_ISREG(info.st_mode)) {
        const int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) return false;
        file.handle = fd;
        return true;
    }
    if (file.path.back() == '/') return false;
    // An existing file that we may not write stays as it is, as it would
    // if it were opened for writing in place.
    if (exists && access(path, W_OK) != 0) return false;
    if (exists && (info.st_nlink > 1 || hasOwnAttributes(path))) return openInPlace(file);
    return openTemporary(file, exists ? &info : nullptr) || openInPlace(file);
}

void reserveOutputFile(OutputFile& file, std::uint64_t size) {
    if (file.handle < 0 || (file.tempPath.empty() && !file.inPlace) || size == 0) return;
    posix_fallocate(static_cast<int>(file.handle), 0, static_cast<off_t>(size));
}

namespace {

// Writes all of `size` bytes: at `offset`, or where the file stands when
// `offset` is negative.
bool writeAll(const OutputFile& file, const void* data, std::size_t size, std::int64_t offset) {
    if (file.handle < 0) return false;
    const int fd = static_cast<int>(file.handle);
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = offset < 0 ? write(fd, p, size) : pwrite(fd, p, size, static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) return false;
        p += written;
        size -= static_cast<std::size_t>(written);
        if (offset >= 0) offset += written;
    }
    return true;
}

}  // namespace

bool writeOutputFile(OutputFile& file, const void* data, std::size_t size) { return writeAll(file, data, size, -1); }

bool writeOutputFileAt(OutputFile& file, const void* data, std::size_t size, std::uint64_t offset) {
    return writeAll(file, data, size, static_cast<std::int64_t>(offset));
}

bool commitOutputFile(OutputFile& file) {
    if (file.handle < 0) return false;
    const int fd = static_cast<int>(file.handle);
    InterruptsHeld held;
    if (close(fd) != 0) {
        file.handle = -1;
        if (file.inPlace) ignoreResult(truncate(file.path.c_str(), 0));
        abandonOutputFile(file);
        return false;
    }
    file.handle = -1;
    releaseOutputFileGuard();
    if (file.tempPath.empty()) return true;
    const bool moved = rename(file.tempPath.c_str(), file.path.c_str()) == 0;
    if (!moved) unlink(file.tempPath.c_str());
    file.tempPath.clear();
    return moved;
}

void abandonOutputFile(OutputFile& file) {
    InterruptsHeld held;
    if (file.handle >= 0) {
        if (file.inPlace) ignoreResult(ftruncate(static_cast<int>(file.handle), 0));
        close(static_cast<int>(file.handle));
    }
    file.handle = -1;
    file.inPlace = false;
    if (!file.tempPath.empty()) unlink(file.tempPath.c_str());
    file.tempPath.clear();
    releaseOutputFileGuard();
}
