/*
 * Does nothing with the hint here, so pages come in as usual.
 */
#include "platform/memory.h"

void adviseLargeBuffer(void*, std::size_t) {}
