/*
 * Builds identities from stat results, and adds what is needed where one file can be numbered
 * differently under two spellings. A failed stat gives a default identity instead of an error.
 * foldsCase tells whether the number may fall short; noteFolderAndName then supplies the folder's
 * identity and a folded name key to compare by.
 */
#include "platform/identify_files.h"

#include "platform/identify_files_posix.h"

#include <sys/statfs.h>

#include <cstring>
#include <string>

namespace {

FileIdentity streamIdentity(int fd) {
    struct stat info;
    // A terminal or another device gets the default identity, as does a closed descriptor.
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

std::uint64_t foldedNameKey(const char* name) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (const char* c = name; *c; ++c) {
        // Only A to Z change, so "A.TXT" and "a.txt" share a key; bytes outside ASCII are hashed
        // as they are, and their case still counts.
        const unsigned char folded = static_cast<unsigned char>(*c >= 'A' && *c <= 'Z' ? *c - 'A' + 'a' : *c);
        hash = (hash ^ folded) * 1099511628211ull;
    }
    return hash ? hash : 1;
}

bool foldsCase(int fd) {
    struct statfs system;
    if (fstatfs(fd, &system) == 0) {
        // The cast lets values with the top bit set, such as 0xFF534D42, match where f_type is a
        // signed 32-bit field.
        switch (static_cast<unsigned long>(system.f_type)) {
            case 0x4d44:      // FAT
            case 0x2011BAB0:  // exFAT
            case 0x5346544e:  // NTFS
            case 0x7366746e:  // NTFS (ntfs3)
            case 0x65735546:  // in user space (exFAT, NTFS through FUSE)
            case 0xFF534D42:  // SMB
            case 0xFE534D42:  // SMB2
            case 0x517B:      // SMB (old)
                return true;
            default: break;
        }
    }
    // A failed fstatfs also ends here and counts as not folding.
    return false;
}

void noteFolderAndName(FileIdentity& identity, const char* path) {
    const char* slash = std::strrchr(path, '/');
    // "/a" gives "/", "x/a" gives "x" and a bare "a" gives "."; without the special case for a
    // leading slash the folder would be empty.
    const std::string folder = slash ? std::string(path, slash == path ? 1 : static_cast<std::size_t>(slash - path)) : ".";
    struct stat info;
    if (stat(folder.c_str(), &info) != 0) return;
    identity.folderVolume = static_cast<std::uint64_t>(info.st_dev);
    identity.folderFile = static_cast<std::uint64_t>(info.st_ino);
    identity.nameKey = foldedNameKey(slash ? slash + 1 : path);
}
