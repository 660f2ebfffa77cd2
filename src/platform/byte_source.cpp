/*
 * Serves a read from the source's memory block when it has one and from the open file otherwise,
 * behind one shared bounds check.
 */
#include "platform/byte_source.h"

#include <cstring>

void useMemory(ByteSource& source, const std::uint8_t* data, std::size_t size, bool lasting) {
    closeByteSource(source);
    source.memory = data;
    source.size = size;
    source.lasting = lasting;
}

// Reads the file's bytes with the platform's positioned read.
bool readFileBytes(const ByteSource& source, std::uint64_t offset, std::size_t size, std::uint8_t* out);

bool readBytes(const ByteSource& source, std::uint64_t offset, std::size_t size, std::uint8_t* out) {
    // Subtracting avoids an overflow in offset + size: of 100 bytes, offset 90 leaves 10, so
    // asking for 11 fails.
    if (offset > source.size || size > source.size - offset) return false;
    if (size == 0) return true;
    if (source.memory) {
        std::memcpy(out, source.memory + offset, size);
        return true;
    }
    return readFileBytes(source, offset, size, out);
}
