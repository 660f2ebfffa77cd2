#include "convert/content_digest.h"

#include <charconv>
#include <cstdio>
#include <memory>
#include <new>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "platform/input_file.h"

bool digestOfFile(const std::string& path, ContentDigest& digest) {
    digest = {};
    std::FILE* file = openInputFile(path.c_str(), "rb");
    if (!file) return false;
    XXH3_state_t* state = XXH3_createState();
    bool whole = state != nullptr && XXH3_128bits_reset(state) == XXH_OK;
    constexpr std::size_t kPiece = 1 << 18;
    std::unique_ptr<unsigned char[]> piece(whole ? new (std::nothrow) unsigned char[kPiece] : nullptr);
    whole = whole && piece != nullptr;
    while (whole) {
        const std::size_t n = std::fread(piece.get(), 1, kPiece, file);
        if (n > 0) XXH3_128bits_update(state, piece.get(), n);
        if (n < kPiece) {
            whole = std::ferror(file) == 0;
            break;
        }
    }
    std::fclose(file);
    if (whole) {
        const XXH128_hash_t hash = XXH3_128bits_digest(state);
        digest = {true, hash.high64, hash.low64};
    }
    XXH3_freeState(state);
    return whole;
}

DigestStream::~DigestStream() {
    if (state) XXH3_freeState(static_cast<XXH3_state_t*>(state));
}

bool startDigest(DigestStream& stream) {
    if (!stream.state) stream.state = XXH3_createState();
    stream.length = 0;
    return stream.state && XXH3_128bits_reset(static_cast<XXH3_state_t*>(stream.state)) == XXH_OK;
}

void addToDigest(DigestStream& stream, const void* bytes, std::size_t size) {
    XXH3_128bits_update(static_cast<XXH3_state_t*>(stream.state), bytes, size);
    stream.length += size;
}

ContentDigest finishDigest(const DigestStream& stream) {
    const XXH128_hash_t hash = XXH3_128bits_digest(static_cast<const XXH3_state_t*>(stream.state));
    return {true, hash.high64, hash.low64};
}

ContentDigest digestOfBytes(const void* bytes, std::size_t size) {
    const XXH128_hash_t hash = XXH3_128bits(bytes, size);
    return {true, hash.high64, hash.low64};
}

std::string digestText(const ContentDigest& digest) {
    char text[33];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(digest.high),
                  static_cast<unsigned long long>(digest.low));
    return text;
}

bool digestFrom(std::string_view text, ContentDigest& digest) {
    if (text.size() != 32) return false;
    ContentDigest read;
    const char* middle = text.data() + 16;
    const char* end = text.data() + 32;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    if (std::from_chars(text.data(), middle, read.high, 16).ptr != middle ||
        std::from_chars(middle, end, read.low, 16).ptr != end)
        return false;
    read.known = true;
    digest = read;
    return true;
}
