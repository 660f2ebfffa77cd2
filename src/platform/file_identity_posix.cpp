#include "platform/file_identity.h"

#include <sys/stat.h>

namespace {

FileIdentity identityOf(const struct stat& info) {
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino), true};
}

FileIdentity streamIdentity(int fd) {
    struct stat info;
    if (fstat(fd, &info) != 0 || !(S_ISREG(info.st_mode) || S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)))
        return {};
    return identityOf(info);
}

}  // namespace

FileIdentity identifyOpenFile(std::intptr_t handle) {
    struct stat info;
    if (handle < 0 || fstat(static_cast<int>(handle), &info) != 0) return {};
    return identityOf(info);
}

FileIdentity identifyPath(const char* path) {
    struct stat info;
    if (stat(path, &info) != 0) return {};
    return identityOf(info);
}

void identifyStandardStreams(FileIdentity& out, FileIdentity& err) {
    out = streamIdentity(1);
    err = streamIdentity(2);
}
