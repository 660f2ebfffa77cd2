// POSIX: a file's identity from what stat already gave.
#pragma once

#include <sys/stat.h>

#include "common/file_identity.h"

inline FileIdentity identityOf(const struct stat& info) {
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino), true};
}
