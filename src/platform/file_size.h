// The size of an open file.
#pragma once

#include <cstdint>
#include <cstdio>

// Stores the size in bytes of the regular file behind `file`; false when it
// is not a regular file or the size cannot be read.
bool openFileSize(std::FILE* file, std::uint64_t& size);
