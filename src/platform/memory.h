// Hints to the virtual memory system about large pixel buffers.
#pragma once

#include <cstddef>

// Tells the system that a freshly allocated block is about to be filled
// from start to end, so it may back it with large pages. Only a hint.
void adviseLargeBuffer(void* data, std::size_t size);

// Gives back pixels that were mapped from a file (see file_pixels.h).
void unmapPixels(void* base, std::size_t length);
