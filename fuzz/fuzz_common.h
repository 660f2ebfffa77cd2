// Helpers shared by the fuzz targets.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "qivtool/convert_plan.h"
#include "common/little_endian.h"
#include "common/pixel_limit.h"
#include "common/source_image.h"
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

// The limits qivtool reads with by default: within them a reader's memory
// stays within a few rows, which the runs' memory cap (-rss_limit_mb)
// holds it to.
inline const PixelLimit kFuzzLimit = resultLimit(kDefaultMaxPixels, "--max-pixels");

// Rows are compared a band of about 1 MiB at a time, so that the target's
// own memory stays small whatever the picture.
inline std::uint64_t bandRowsFor(std::uint64_t rowBytes) {
    return rowBytes == 0 ? 1 : std::max<std::uint64_t>(1, (1u << 20) / rowBytes);
}

// The bytes of rows compared of each picture. A run-length BMP of a few
// hundred bytes may announce all the pixels the limit allows, and a PNG of
// 64 KiB may inflate to hundreds of megabytes: decoded and hashed several
// times under the sanitizers, such a picture takes longer than a run's
// timeout (a 210-byte BMP of 7 x 33554560 pixels took 33 s). Its first
// rows are compared, which is where its bytes are.
constexpr std::uint64_t kMostComparedBytes = 16u << 20;

// The FNV-1a of each band of `bandRowsFor(rowBytes)` rows, from band `from`
// to the last within `kMostComparedBytes`, read in that order; `check`,
// where given, sees each band too. False where a read fails or `check`
// says no.
inline bool bandHashes(const RowSource& rows, std::uint64_t rowBytes, std::uint64_t rowCount, std::uint64_t from,
                       std::vector<std::uint64_t>& hashes,
                       const std::function<bool(std::uint64_t, const std::uint8_t*, std::size_t)>& check = {}) {
    if (rowBytes != 0) rowCount = std::min(rowCount, std::max<std::uint64_t>(1, kMostComparedBytes / rowBytes));
    const std::uint64_t bandRows = bandRowsFor(rowBytes);
    PixelBuffer band = allocatePixels(bandRows * rowBytes);
    if (!hasPixels(band)) return false;
    hashes.clear();
    for (std::uint64_t first = from * bandRows; first < rowCount; first += bandRows) {
        const std::uint64_t count = std::min(bandRows, rowCount - first);
        const std::uint8_t* got = fetchRows(rows, first, count, static_cast<std::size_t>(rowBytes), band.data.get());
        if (!got) return false;
        const std::size_t bytes = static_cast<std::size_t>(count * rowBytes);
        if (check && !check(first, got, bytes)) return false;
        std::uint64_t hash = 0xCBF29CE484222325ull;
        for (std::size_t i = 0; i < bytes; ++i) hash = (hash ^ got[i]) * 0x100000001B3ull;
        hashes.push_back(hash);
    }
    return true;
}
