#include "platform/output_file.h"

#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <vector>

namespace {

constexpr mode_t kNewFileMode = 0666;

mode_t currentUmask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// A symbolic link is followed, so that the file it points to is replaced
// and the link stays.
std::string resolveLinks(const char* path) {
    struct stat info;
    if (lstat(path, &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    char resolved[PATH_MAX];
    if (!realpath(path, resolved)) return path;
    return resolved;
}

}  // namespace

OutputFile::~OutputFile() { abandonOutputFile(*this); }

bool createOutputFile(OutputFile& file, const char* path) {
    // A write beyond the file size limit must fail like any other write,
    // not end the process.
    signal(SIGXFSZ, SIG_IGN);
    file.path = resolveLinks(path);
    file.tempPath.clear();

    struct stat info;
    const bool exists = stat(file.path.c_str(), &info) == 0;
    if (exists && !S_ISREG(info.st_mode)) {
        int fd = open(file.path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) return false;
        file.handle = fd;
        return true;
    }
    if (file.path.empty() || file.path.back() == '/') return false;
    // An existing file that we may not write stays as it is, as it would
    // if it were opened for writing in place.
    if (exists && access(file.path.c_str(), W_OK) != 0) return false;

    std::string pattern = file.path + ".tmp-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) return false;
    // The finished file gets the permissions that an earlier file at the
    // path had, or those of a newly created file.
    mode_t mode = exists ? (info.st_mode & 07777) : (kNewFileMode & ~currentUmask());
    fchmod(fd, mode);
    file.handle = fd;
    file.tempPath = name.data();
    return true;
}

void reserveOutputFile(OutputFile& file, std::uint64_t size) {
    if (file.handle < 0 || file.tempPath.empty() || size == 0) return;
    posix_fallocate(static_cast<int>(file.handle), 0, static_cast<off_t>(size));
}

bool writeOutputFile(OutputFile& file, const void* data, std::size_t size) {
    if (file.handle < 0) return false;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t written = write(static_cast<int>(file.handle), p, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) return false;
        p += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool commitOutputFile(OutputFile& file) {
    if (file.handle < 0) return false;
    const int fd = static_cast<int>(file.handle);
    file.handle = -1;
    if (close(fd) != 0) {
        if (!file.tempPath.empty()) unlink(file.tempPath.c_str());
        file.tempPath.clear();
        return false;
    }
    if (file.tempPath.empty()) return true;
    const bool moved = rename(file.tempPath.c_str(), file.path.c_str()) == 0;
    if (!moved) unlink(file.tempPath.c_str());
    file.tempPath.clear();
    return moved;
}

void abandonOutputFile(OutputFile& file) {
    if (file.handle >= 0) close(static_cast<int>(file.handle));
    file.handle = -1;
    if (!file.tempPath.empty()) unlink(file.tempPath.c_str());
    file.tempPath.clear();
}
