#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

void adviseLargeBuffer(void* data, std::size_t size) {
    constexpr std::uintptr_t kPage = 4096;
    constexpr std::uintptr_t kHuge = 2u << 20;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(data);
#ifdef MADV_HUGEPAGE
    if (size >= 4 * kHuge) {
        // Only whole huge pages inside the block can be advised.
        const std::uintptr_t begin = (start + kHuge - 1) & ~(kHuge - 1);
        const std::uintptr_t end = (start + size) & ~(kHuge - 1);
        if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
#endif
    // Bring in every page with one call: faulting them in one by one as
    // the block is filled costs many times more. Kernels before 5.14 do
    // not know the advice; the pages then come on first touch.
    if (size >= 16 * kPage) {
        const std::uintptr_t begin = (start + kPage - 1) & ~(kPage - 1);
        const std::uintptr_t end = (start + size) & ~(kPage - 1);
        if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
    }
}
