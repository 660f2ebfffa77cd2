// Opening the files the tool reads.
#pragma once

#include <cstdint>
#include <cstdio>

// Opens `path` for reading with the stdio `mode`, but only when it names a
// regular file: a pipe, a device or a folder is refused at once rather
// than read (reading a pipe with no writer would wait for ever).
std::FILE* openInputFile(const char* path, const char* mode);
