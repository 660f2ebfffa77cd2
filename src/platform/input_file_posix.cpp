/*
 * Checks the descriptor it has opened, not the path, so the file checked is the one read.
 */
#include "platform/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::FILE* openInputFile(const char* path, const char* mode) {
    // Without O_NONBLOCK, opening a pipe that has no writer blocks.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE* file = fdopen(fd, mode);
    // On success the stream owns the descriptor and fclose closes it; only a failed fdopen leaves
    // it to us.
    if (!file) close(fd);
    return file;
}
