#include "platform/memory.h"

void adviseLargeBuffer(void*, std::size_t) {}

void unmapPixels(void* base, std::size_t length) {
    (void)base;
    (void)length;
}
