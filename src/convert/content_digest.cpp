/*
 * Computes 128-bit XXH3 digests of files, memory blocks and byte streams, and turns them into hex
 * text and back. A stream has to be started before bytes are added or the digest is finished,
 * because only startDigest allocates and resets its state. The file digest goes through the same
 * three steps and can carry a CRC-32 along in the same pass.
 */
#include "convert/content_digest.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <new>

#define XXH_INLINE_ALL
#include <xxhash.h>
#include <zlib.h>

#include "platform/byte_source.h"

bool digestOfFile(const std::string& path, ContentDigest& digest, std::uint32_t* crc) {
    // Cleared first, so each false return leaves the digest unknown whatever the caller passed in;
    // `crc` is written on success only.
    digest = {};
    // A small file comes whole in one read as it is opened.
    ByteSource file;
    if (!openByteSource(file, path.c_str())) return false;
    DigestStream stream;
    if (!startDigest(stream)) return false;
    uLong check = crc32(0L, Z_NULL, 0);
    const auto take = [&](const std::uint8_t* bytes, std::size_t size) {
        addToDigest(stream, bytes, size);
        if (crc) check = crc32(check, bytes, static_cast<uInt>(size));
    };
    if (file.memory) {
        take(file.memory, static_cast<std::size_t>(file.size));
    } else {
        constexpr std::size_t kPiece = 1 << 18;
        std::unique_ptr<std::uint8_t[]> piece(new (std::nothrow) std::uint8_t[kPiece]);
        if (!piece) return false;
        // The last piece is cut to what is left: 600,000 bytes are taken as 262,144, 262,144 and
        // 75,712.
        for (std::uint64_t at = 0; at < file.size;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, file.size - at));
            if (!readBytes(file, at, n, piece.get())) return false;
            take(piece.get(), n);
            at += n;
        }
    }
    digest = finishDigest(stream);
    if (crc) *crc = static_cast<std::uint32_t>(check);
    return true;
}

DigestStream::~DigestStream() {
    if (state) XXH3_freeState(static_cast<XXH3_state_t*>(state));
}

bool startDigest(DigestStream& stream) {
    // A state from an earlier start is kept and only reset, so one stream can serve several
    // digests in turn.
    if (!stream.state) stream.state = XXH3_createState();
    stream.length = 0;
    return stream.state && XXH3_128bits_reset(static_cast<XXH3_state_t*>(stream.state)) == XXH_OK;
}

void addToDigest(DigestStream& stream, const void* bytes, std::size_t size) {
    XXH3_128bits_update(static_cast<XXH3_state_t*>(stream.state), bytes, size);
    stream.length += size;
}

ContentDigest finishDigest(const DigestStream& stream) {
    // Taking the digest leaves the state as it was, so more bytes may still be added afterwards.
    const XXH128_hash_t hash = XXH3_128bits_digest(static_cast<const XXH3_state_t*>(stream.state));
    return {true, hash.high64, hash.low64};
}

ContentDigest digestOfBytes(const void* bytes, std::size_t size) {
    const XXH128_hash_t hash = XXH3_128bits(bytes, size);
    return {true, hash.high64, hash.low64};
}

std::string digestText(const ContentDigest& digest) {
    char text[33];
    // Zero padding gives each half 16 digits, which lets digestFrom split at the middle; the 33rd
    // byte is the terminator.
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(digest.high),
                  static_cast<unsigned long long>(digest.low));
    return text;
}

bool digestFrom(std::string_view text, ContentDigest& digest) {
    if (text.size() != 32) return false;
    ContentDigest read;
    const char* middle = text.data() + 16;
    const char* end = text.data() + 32;
    // Once every character is a hex digit, each half is exactly 16 of them and cannot overflow 64
    // bits.
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    if (std::from_chars(text.data(), middle, read.high, 16).ptr != middle ||
        std::from_chars(middle, end, read.low, 16).ptr != end)
        return false;
    read.known = true;
    // Assigned only after both halves have parsed, so a failed call leaves the caller's digest
    // untouched.
    digest = read;
    return true;
}
