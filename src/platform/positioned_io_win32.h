// Reads and writes at an offset on Windows: where one goes, and how much
// one call takes.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

// The OVERLAPPED record of a read or write at `offset`.
inline OVERLAPPED overlappedAt(std::uint64_t offset) {
    OVERLAPPED where = {};
    where.Offset = static_cast<DWORD>(offset);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return where;
}

// The most one ReadFile or WriteFile takes of the `left` bytes: 1 GiB.
inline DWORD callBytes(std::size_t left) { return static_cast<DWORD>(left < (1u << 30) ? left : (1u << 30)); }
