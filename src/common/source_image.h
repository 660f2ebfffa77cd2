// One loaded picture or mask, and where its rows come from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/file_identity.h"

struct FreeDeleter {
    void operator()(std::uint8_t* p) const { std::free(p); }
};

// A block of pixel bytes from the general-purpose allocator. A buffer of
// size 0 still has `data` set: an empty picture is loaded, not missing.
struct PixelBuffer {
    std::unique_ptr<std::uint8_t[], FreeDeleter> data;
    std::uint64_t size = 0;
};

// Allocates `size` bytes, or returns a buffer without data when the size
// cannot be represented in this address space or the allocation fails.
PixelBuffer allocatePixels(std::uint64_t size);

inline bool hasPixels(const PixelBuffer& buffer) { return buffer.data != nullptr; }

// A picture's rows, in the order its reader delivers them: held in one
// buffer (a picture that had to be decoded whole), or read a run of rows
// at a time from the open file when the writer wants them.
struct RowSource {
    PixelBuffer pixels;
    // Fills `out` with the `count` rows from row `first`, packed. False
    // when the file no longer holds them (it shrank since it was loaded).
    bool (*readRows)(void* state, std::uint64_t first, std::uint64_t count, std::uint8_t* out) = nullptr;
    std::unique_ptr<void, void (*)(void*)> state{nullptr, nullptr};
    // The file stores the rows last row first (a top-down bitmap): reading
    // them from the last to the first reads the file forward.
    bool storedLastFirst = false;
    // Where set (by a reader that finds damage only as it decodes rows),
    // why the last read of rows failed; empty while none has.
    const std::string* failure = nullptr;
};

// Whether the source has rows to give (an empty picture has).
inline bool hasRows(const RowSource& rows) { return hasPixels(rows.pixels) || rows.readRows != nullptr; }

// The `count` rows from row `first`, each `rowBytes` long: where they lie
// in the buffer, or `band` (of count x rowBytes bytes) filled from the
// file. Null when the file no longer holds them.
const std::uint8_t* fetchRows(const RowSource& rows, std::uint64_t first, std::uint64_t count,
                              std::size_t rowBytes, std::uint8_t* band);

// Makes a row source that reads through `Read` with `state`, which it owns
// from then on.
template <typename State, bool (*Read)(State&, std::uint64_t, std::uint64_t, std::uint8_t*)>
RowSource rowsFrom(std::unique_ptr<State> state) {
    RowSource rows;
    rows.state = std::unique_ptr<void, void (*)(void*)>(state.release(),
                                                         [](void* s) { delete static_cast<State*>(s); });
    rows.readRows = [](void* s, std::uint64_t first, std::uint64_t count, std::uint8_t* out) {
        return Read(*static_cast<State*>(s), first, count, out);
    };
    return rows;
}

struct SourceImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t format = 0;  // bytes per pixel: 1 grey, 3 colour, 4 colour with alpha
    RowSource rows;
    // Which way the rows as delivered run: row 0 is the picture's top row
    // (a TGA stored top first), else its bottom row (a TGA stored bottom
    // first; every BMP, however its file stores them).
    bool topRowFirst = false;
    // The colour bytes as delivered: red, green, blue (a BMP's), else blue,
    // green, red.
    bool redFirst = false;
    FileIdentity file;  // the file it was read from: no result may be written over it
};
