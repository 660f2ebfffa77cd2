// Decoded pixels kept aside until they are wanted, for a picture whose rows
// cannot be delivered in the order its file stores them: in memory while
// they are few, else in a scratch file, so that memory stays within a few
// rows whatever the picture's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/source_image.h"
#include "platform/spill_file.h"

// Up to this many bytes stay in memory.
constexpr std::uint64_t kSpillInMemory = 4u << 20;

struct SpillStore {
    PixelBuffer memory;  // all of it, when it is small
    SpillFile file;      // otherwise
    std::uint64_t size = 0;
};

// Makes room for `size` bytes; on failure `why` says why.
bool startSpill(SpillStore& store, std::uint64_t size, std::string& why);
// Puts or gets the `count` bytes at `at`, which lie inside the store.
bool putSpill(SpillStore& store, std::uint64_t at, const std::uint8_t* data, std::size_t count, std::string& why);
bool getSpill(const SpillStore& store, std::uint64_t at, std::uint8_t* out, std::size_t count, std::string& why);
