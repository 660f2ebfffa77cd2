// The most pixels a reader takes from a file's header, checked before
// anything is allocated or decoded: a small file that announces a huge
// picture is refused at once, with the limit named.
#pragma once

#include <cstdint>
#include <string>

struct PixelLimit {
    std::uint64_t most = 0;        // 0: no limit
    const char* name = "";         // how the user sets it, for the reason
    bool resultLength = false;     // refuse what a result's 32-bit length field cannot hold
    // The widest row a reader takes: its buffers hold a few rows, and a
    // row of a picture within `most` pixels can still be gigabytes. 0: any.
    std::uint64_t mostWidth = 0;
};

// Every texture a game ships, 16384 x 16384, and no 2^30-pixel bomb: the
// limit where none is given (qivtool's --max-pixels, libqiv's 0).
constexpr std::uint64_t kDefaultMaxPixels = 16384ull * 16384ull;

// The widest row where there is a limit: as wide as libpng takes.
constexpr std::uint64_t kMostWidth = 1000000;

// The limit of at most `most` pixels (0: none) set by `name`: rows no wider
// than kMostWidth where there is one, and results a QIV holds.
inline PixelLimit resultLimit(std::uint64_t most, const char* name) {
    return PixelLimit{most, name, true, most != 0 ? kMostWidth : 0};
}

// Whether a picture of `width` x `height` is within `limit`; if not, `why`
// says so in words.
inline bool withinPixelLimit(std::uint64_t width, std::uint64_t height, const PixelLimit& limit, std::string* why) {
    const std::uint64_t pixels = width * height;  // both below 2^32
    if (limit.most != 0 && pixels > limit.most) {
        if (why)
            *why = "a picture of " + std::to_string(width) + " x " + std::to_string(height) + " pixels, more than the " +
                   std::to_string(limit.most) + " " + limit.name + " allows";
        return false;
    }
    if (limit.mostWidth != 0 && width > limit.mostWidth) {
        if (why)
            *why = "a picture " + std::to_string(width) + " pixels wide, more than the " +
                   std::to_string(limit.mostWidth) + " a row may hold (" + limit.name + " 0 lifts it)";
        return false;
    }
    if (limit.resultLength && pixels > UINT32_MAX / 4) {
        if (why)
            *why = "too large for a QIV file: " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
        return false;
    }
    return true;
}
