// Every row of a row source, read in one go, for checking what a reader
// delivers (the tests and the fuzz targets).
#pragma once

#include <cstdint>
#include <string>

#include "common/source_image.h"

// The `rowCount` rows of `rowBytes` bytes each, or `fallback` when the
// source has no rows or cannot read them.
inline std::string allRows(const RowSource& rows, std::uint64_t rowBytes, std::uint64_t rowCount,
                           const std::string& fallback = "<no rows>") {
    if (!hasRows(rows)) return fallback;
    std::string out(static_cast<std::size_t>(rowBytes * rowCount), '\0');
    const std::uint8_t* got = fetchRows(rows, 0, rowCount, static_cast<std::size_t>(rowBytes),
                                        reinterpret_cast<std::uint8_t*>(out.data()));
    if (!got) return fallback;
    return std::string(reinterpret_cast<const char*>(got), out.size());
}
