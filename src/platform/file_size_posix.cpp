/*
 * Asks the open descriptor for its size; `size` is untouched unless true is returned.
 */
#include "platform/file_size.h"

#include <sys/stat.h>

bool openFileSize(std::FILE* file, std::uint64_t& size) {
    struct stat info;
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) return false;
    size = static_cast<std::uint64_t>(info.st_size);
    return true;
}
