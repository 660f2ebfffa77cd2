// Hints to the virtual memory system about large pixel buffers.
#pragma once

#include <cstddef>

// Tells the system that a freshly allocated block is about to be filled
// from start to end, so it may back it with large pages. Only a hint.
void adviseLargeBuffer(void* data, std::size_t size);
