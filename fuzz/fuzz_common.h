// Helpers shared by the fuzz targets.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/little_endian.h"
#include "readers/dib_convert.h"
#include "readers/bmp_reader.h"

// A scratch file of this process, rewritten for every input.
inline std::string scratchPath(const char* name) {
    return "/tmp/qivconv-fuzz-" + std::to_string(getpid()) + "-" + name;
}

inline bool writeScratch(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

// Whether a BMP announces more pixels than a fuzz run should spend time on
// filling: the reader would only do that, which is not what is looked for.
inline bool announcesTooManyPixels(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint64_t kMostPixels = 1u << 22;
    DibSource source;
    if (describeDib(data, size, size, source, DibHeaders::All) != DibStatus::Ok) return false;
    return source.width > 0 && static_cast<std::uint64_t>(source.width) * dibRows(source.height) > kMostPixels;
}
