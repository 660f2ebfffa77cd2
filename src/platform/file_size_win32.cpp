/*
 * Takes the size from the stream's descriptor in 64 bits, so files past 4 GiB fit too.
 */
#include "platform/file_size.h"

#include <sys/stat.h>
#include <sys/types.h>

bool openFileSize(std::FILE* file, std::uint64_t& size) {
    struct _stat64 info;
    if (_fstat64(_fileno(file), &info) != 0 || (info.st_mode & _S_IFREG) == 0 || info.st_size < 0)
        return false;
    size = static_cast<std::uint64_t>(info.st_size);
    return true;
}
