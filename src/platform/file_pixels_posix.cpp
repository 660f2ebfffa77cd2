#include "platform/file_pixels.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace {


bool readAt(int fd, std::uint8_t* out, std::uint64_t size, std::uint64_t offset) {
    while (size > 0) {
        const std::size_t chunk = size < (1u << 30) ? static_cast<std::size_t>(size) : (1u << 30);
        const ssize_t got = pread(fd, out, chunk, static_cast<off_t>(offset));
        if (got <= 0) return false;
        out += got;
        size -= static_cast<std::uint64_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

}  // namespace

PixelBuffer readFilePixels(std::FILE* file, std::uint64_t offset, std::uint64_t size) {
    const int fd = fileno(file);
    if (size > 0 && size < SIZE_MAX / 2) {
        // A read-only mapping of the page cache: no copy, no fresh memory,
        // and one call instead of a page fault for every page touched.
        // (Populating a writable private mapping would copy every page.)
        const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
        const std::uint64_t start = offset / page * page;
        const std::size_t lead = static_cast<std::size_t>(offset - start);
        const std::size_t length = lead + static_cast<std::size_t>(size);
        void* base = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd,
                          static_cast<off_t>(start));
        if (base != MAP_FAILED) {
            PixelBuffer pixels;
            pixels.data = std::unique_ptr<std::uint8_t[], PixelRelease>(
                static_cast<std::uint8_t*>(base) + lead, PixelRelease{lead, length});
            pixels.size = size;
            return pixels;
        }
    }
    PixelBuffer pixels = allocatePixels(size);
    if (!hasPixels(pixels)) return pixels;
    if (!readAt(fd, pixels.data.get(), size, offset)) return {};
    return pixels;
}
