// Hints to the virtual memory system about large pixel buffers.
#pragma once

#include <cstddef>

// Tells the system that a freshly allocated block is about to be filled
// from start to end: it may back it with large pages and bring all of it
// in at once. Only a hint.
void adviseLargeBuffer(void* data, std::size_t size);
