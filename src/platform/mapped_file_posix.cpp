/*
 * Maps a whole regular file for reading and keeps its descriptor open beside the mapping, because
 * copyFromView reads through the descriptor. mapFile first releases what the view held and fills
 * it only when every step has succeeded, so a failure leaves it empty. unmapFile resets the
 * fields, so it can run again, as it does from the destructor.
 */
#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

MappedFile::~MappedFile() { unmapFile(*this); }

bool mapFile(MappedFile& view, const char* path) {
    unmapFile(view);
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // a pipe must not block
    if (fd < 0) return false;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) {
        close(fd);
        return false;
    }
    const std::size_t size = static_cast<std::size_t>(info.st_size);
    void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) {
        close(fd);
        return false;
    }
    view.data = static_cast<const std::uint8_t*>(data);
    view.size = size;
    view.file = fd;
    return true;
}

void unmapFile(MappedFile& view) {
    if (view.data) munmap(const_cast<std::uint8_t*>(view.data), view.size);
    if (view.file >= 0) close(static_cast<int>(view.file));
    view.data = nullptr;
    view.size = 0;
    view.file = -1;
}

bool copyFromView(const MappedFile& view, std::size_t offset, std::size_t size, std::uint8_t* out) {
    // Compared by subtraction, as offset + size could wrap: in a view of 100, 20 bytes at 90 are
    // refused since only 10 remain.
    if (!view.data || offset > view.size || size > view.size - offset) return false;
    while (size > 0) {
        const ssize_t got = pread(static_cast<int>(view.file), out, size, static_cast<off_t>(offset));
        // Zero means the file has become shorter since it was mapped; `out` may then be partly
        // filled.
        if (got <= 0) return false;
        out += got;
        offset += static_cast<std::size_t>(got);
        size -= static_cast<std::size_t>(got);
    }
    return true;
}
