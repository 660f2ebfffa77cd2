/*
 * Keeps bytes by offset in one of two places, picked once by startSpill from the size: a memory
 * buffer or a scratch file. putSpill and getSpill tell which by whether the buffer exists, so
 * startSpill must have succeeded before either is called.
 */
#include "readers/spill_store.h"

#include <cstring>

bool startSpill(SpillStore& store, std::uint64_t size, std::string& why) {
    store.size = size;
    // 4194304 bytes still go to memory, 4194305 to the file.
    if (size <= kSpillInMemory) {
        store.memory = allocatePixels(size);
        if (hasPixels(store.memory)) return true;
        why = "out of memory for " + std::to_string(size) + " bytes of pixels";
        return false;
    }
    return openSpillFile(store.file, why);
}

bool putSpill(SpillStore& store, std::uint64_t at, const std::uint8_t* data, std::size_t count, std::string& why) {
    if (hasPixels(store.memory)) {
        std::memcpy(store.memory.data.get() + at, data, count);
        return true;
    }
    return writeSpillFile(store.file, at, data, count, why);
}

bool getSpill(const SpillStore& store, std::uint64_t at, std::uint8_t* out, std::size_t count, std::string& why) {
    if (hasPixels(store.memory)) {
        std::memcpy(out, store.memory.data.get() + at, count);
        return true;
    }
    return readSpillFile(store.file, at, out, count, why);
}
