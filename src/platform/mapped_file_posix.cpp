#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

MappedFile::~MappedFile() { unmapFile(*this); }

bool mapFile(MappedFile& view, const char* path) {
    unmapFile(view);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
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

void releaseMappedRange(MappedFile& view, std::size_t offset, std::size_t size) {
    if (!view.data || offset >= view.size) return;
    if (size > view.size - offset) size = view.size - offset;
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(view.data);
    const std::uintptr_t begin = (base + offset + page - 1) & ~(page - 1);
    const std::uintptr_t end = (base + offset + size) & ~(page - 1);
    // The view is a private read-only mapping of the file: dropped pages
    // come back from the file if they are touched again.
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}
