// POSIX: a file's identity from what stat already gave.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "common/file_identity.h"

inline FileIdentity identityOf(const struct stat& info) {
    FileIdentity identity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino), true};
    identity.size = static_cast<std::uint64_t>(info.st_size);
    identity.changed = static_cast<std::uint64_t>(info.st_ctim.tv_sec) * 1000000000u +
                       static_cast<std::uint64_t>(info.st_ctim.tv_nsec);
    identity.modified = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000000000u +
                        static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
    return identity;
}

// A name's key for comparing names where case is folded: ASCII letters
// folded, then hashed (never 0).
std::uint64_t foldedNameKey(const char* name);

// Whether the file system of the open file or folder `fd` may fold the
// case of names and number two spellings of one name apart (FAT, exFAT,
// NTFS, network shares, file systems in user space). Those that fold case
// and keep one number (ext4's case-folding folders) need no more than the
// number.
bool foldsCase(int fd);

// The folder and name of the file at `path`, as foldedNameKey keys it.
void noteFolderAndName(FileIdentity& identity, const char* path);
