// What a file holds, as a 128-bit digest (XXH3-128): what tells an
// unchanged file where its stamp cannot, as in a copy of the tree (a
// restored cache, a fresh clone, `tar -p`, `cp -a`) whose every file has
// a new identity and a new change time. Not a defence against a file made
// to collide; a check that a copy is the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <cstddef>

struct ContentDigest {
    bool known = false;
    std::uint64_t high = 0, low = 0;
};

inline bool sameDigest(const ContentDigest& a, const ContentDigest& b) {
    return a.known && b.known && a.high == b.high && a.low == b.low;
}

// The digest of every byte of the file at `path` (and, where `crc` is
// given, its CRC-32 from the same read); false when it cannot be read to
// its end, or is empty.
bool digestOfFile(const std::string& path, ContentDigest& digest, std::uint32_t* crc = nullptr);

// The digest of `size` bytes in memory.
ContentDigest digestOfBytes(const void* bytes, std::size_t size);

// A digest taken as the bytes come, in their order: `length` counts them.
struct DigestStream {
    void* state = nullptr;
    std::uint64_t length = 0;
    DigestStream() = default;
    DigestStream(const DigestStream&) = delete;
    DigestStream& operator=(const DigestStream&) = delete;
    ~DigestStream();
};
// False where its memory could not be had (the digest is then not taken).
bool startDigest(DigestStream& stream);
void addToDigest(DigestStream& stream, const void* bytes, std::size_t size);
ContentDigest finishDigest(const DigestStream& stream);

// 32 lower-case hex digits, the high half first; and back (either case).
std::string digestText(const ContentDigest& digest);
bool digestFrom(std::string_view text, ContentDigest& digest);
