/*
 * Makes a file's identity from the device and inode numbers that stat reports, for an open
 * descriptor, a path or the standard streams; when stat fails, the identity stays empty.
 */
#include "platform/file_identity.h"

#include "platform/file_identity_posix.h"

namespace {

FileIdentity streamIdentity(int fd) {
    struct stat info;
    // A terminal or a device such as /dev/null gets none.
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
