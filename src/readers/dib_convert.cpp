#include "readers/dib_convert.h"

#include <cstring>

#include "common/count_text.h"
#include "common/little_endian.h"
#include "common/cpu.h"

namespace {

// Blue, green, red.
struct Colour {
    std::uint8_t b, g, r;
};

struct Layout {
    std::uint64_t width = 0;
    std::uint64_t rows = 0;
    std::uint32_t bitCount = 0;
    std::uint32_t compression = 0;
    std::uint32_t sizeImage = 0;
    Colour palette[256] = {};  // entries the table does not carry stay black
    std::uint32_t masks[3] = {0, 0, 0};  // red, green, blue of a 16- or 32-bit pixel
};

// One channel of a packed pixel: where it sits and how to widen it to 8 bits.
struct Channel {
    unsigned shift = 0;
    std::uint32_t mask = 0;  // after shifting
    unsigned bits = 0;
    std::uint8_t scale[256] = {};
};

bool setUpChannel(Channel& channel, std::uint32_t mask) {
    if (mask == 0) return false;  // the platform refuses a channel without bits
    if (!isOneRunOfBits(mask)) return false;
    unsigned shift = 0;
    while (((mask >> shift) & 1u) == 0) ++shift;
    const std::uint32_t field = mask >> shift;
    unsigned bits = 0;
    while (bits < 32 && ((field >> bits) & 1u)) ++bits;
    channel.shift = shift;
    channel.mask = field;
    channel.bits = bits;
    if (bits < 8) {
        // The field goes to the top of the byte and its bits are repeated
        // once below it, as the platform's conversion does: 5 and 6 bits
        // reach 255, fewer stop short of it (3 bits: 252).
        for (std::uint32_t v = 0; v <= field; ++v) {
            const unsigned top = v << (8 - bits);
            channel.scale[v] = static_cast<std::uint8_t>(top | (top >> bits));
        }
    }
    return true;
}

// An alpha channel's field is scaled to the whole range (rounded): one bit
// gives 0 or 255, four bits multiples of 17. (Alpha has no platform
// conversion to follow.)
bool setUpAlphaChannel(Channel& channel, std::uint32_t mask) {
    if (!setUpChannel(channel, mask)) return false;
    if (channel.bits < 8)
        for (std::uint32_t v = 0; v <= channel.mask; ++v)
            channel.scale[v] = static_cast<std::uint8_t>((v * 255 + channel.mask / 2) / channel.mask);
    return true;
}

// Sets up the three channels (red, green, blue) of a 16- or 32-bit layout
// from its masks; false where a mask is empty or not contiguous.
bool setUpChannels(const Layout& layout, Channel* channels) {
    for (int c = 0; c < 3; ++c) {
        if (!setUpChannel(channels[c], layout.masks[c])) return false;
    }
    return true;
}

inline std::uint8_t channelValue(const Channel& channel, std::uint32_t pixel) {
    std::uint32_t v = (pixel >> channel.shift) & channel.mask;
    if (channel.bits >= 8) return static_cast<std::uint8_t>(v >> (channel.bits - 8));
    return channel.scale[v];
}

template <bool RedFirst>
inline void put(std::uint8_t* out, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    if constexpr (RedFirst) {
        out[0] = r;
        out[1] = g;
        out[2] = b;
    } else {
        out[0] = b;
        out[1] = g;
        out[2] = r;
    }
}

template <bool RedFirst>
inline void putColour(std::uint8_t* out, const Colour& c) {
    put<RedFirst>(out, c.b, c.g, c.r);
}

// The palette's colours as 32-bit words holding the three bytes in output
// order, for 4-byte stores.
template <bool RedFirst>
void paletteWords(const Layout& layout, std::uint32_t* words) {
    for (int i = 0; i < 256; ++i) {
        std::uint8_t bytes[4] = {0, 0, 0, 0};
        putColour<RedFirst>(bytes, layout.palette[i]);
        std::memcpy(&words[i], bytes, 4);
    }
}

template <bool RedFirst>
void convertPaletteRow(const Layout& layout, const std::uint32_t* words, const std::uint8_t* src, std::uint8_t* out) {
    const std::uint64_t width = layout.width;
    switch (layout.bitCount) {
        case 8: {
            // Eight pixels a step: their indices in one load, two pixels to
            // each 8-byte store (the next store overwrites its last two
            // bytes, so the step stops while a pixel remains). Then each
            // pixel is stored 4 bytes at a time, the fourth byte overwritten
            // by the next pixel, and the last is stored alone.
            if (width == 0) break;
            std::uint64_t x = 0;
            for (; x + 8 < width; x += 8) {
                std::uint64_t indices;
                std::memcpy(&indices, src + x, 8);
                for (int pair = 0; pair < 4; ++pair) {
                    const std::uint64_t two = words[(indices >> (16 * pair)) & 255] |
                                              (std::uint64_t{words[(indices >> (16 * pair + 8)) & 255]} << 24);
                    std::memcpy(out + 3 * x + 6 * pair, &two, 8);
                }
            }
            for (; x + 1 < width; ++x) std::memcpy(out + 3 * x, &words[src[x]], 4);
            putColour<RedFirst>(out + 3 * (width - 1), layout.palette[src[width - 1]]);
            break;
        }
        case 4:
            for (std::uint64_t x = 0; x < width; ++x) {
                const std::uint8_t byte = src[x / 2];
                putColour<RedFirst>(out + 3 * x, layout.palette[(x & 1) ? (byte & 15) : (byte >> 4)]);
            }
            break;
        case 1:
            for (std::uint64_t x = 0; x < width; ++x) {
                const unsigned bit = (src[x / 8] >> (7 - (x & 7))) & 1u;
                putColour<RedFirst>(out + 3 * x, layout.palette[bit]);
            }
            break;
        default:
            break;
    }
}

template <bool RedFirst>
void convertTrueColourRow(const Layout& layout, const Channel* channels, const std::uint8_t* src,
                          std::uint8_t* out) {
    const std::uint64_t width = layout.width;
    if (layout.bitCount == 24) {
        if constexpr (!RedFirst) {
            std::memcpy(out, src, width * 3);
        } else {
            swapRedAndBlue(out, src, static_cast<std::size_t>(width));
        }
    } else if (layout.bitCount == 32 && layout.compression == kCompressionNone) {
        for (std::uint64_t x = 0; x < width; ++x)
            put<RedFirst>(out + 3 * x, src[4 * x], src[4 * x + 1], src[4 * x + 2]);
    } else if (layout.bitCount == 32) {
        for (std::uint64_t x = 0; x < width; ++x) {
            const std::uint32_t pixel = readLe32(src + 4 * x);
            put<RedFirst>(out + 3 * x, channelValue(channels[2], pixel), channelValue(channels[1], pixel),
                          channelValue(channels[0], pixel));
        }
    } else {
        for (std::uint64_t x = 0; x < width; ++x) {
            const std::uint32_t pixel = readLe16(src + 2 * x);
            put<RedFirst>(out + 3 * x, channelValue(channels[2], pixel), channelValue(channels[1], pixel),
                          channelValue(channels[0], pixel));
        }
    }
}

// A 16- or 32-bit row with its alpha: four bytes a pixel, channels[3] the
// alpha's.
template <bool RedFirst>
void convertAlphaRow(const Layout& layout, const Channel* channels, const std::uint8_t* src, std::uint8_t* out) {
    const std::uint64_t width = layout.width;
    const bool wide = layout.bitCount == 32;
    for (std::uint64_t x = 0; x < width; ++x) {
        const std::uint32_t pixel = wide ? readLe32(src + 4 * x) : readLe16(src + 2 * x);
        put<RedFirst>(out + 4 * x, channelValue(channels[2], pixel), channelValue(channels[1], pixel),
                      channelValue(channels[0], pixel));
        out[4 * x + 3] = channelValue(channels[3], pixel);
    }
}

template <bool RedFirst>
bool convertUncompressed(const Layout& layout, const std::uint8_t* bits, std::size_t bitsSize,
                         const DibTarget& target) {
    if (!dibHoldsRows(layout.bitCount, layout.width, layout.rows, bitsSize)) return false;
    const std::uint64_t stored = dibStoredRowBytes(layout.bitCount, layout.width);

    Channel channels[4];
    if ((layout.bitCount == 16 || layout.bitCount == 32) && !setUpChannels(layout, channels)) return false;
    const bool alpha = target.alphaMask != 0;
    if (alpha && ((layout.bitCount != 16 && layout.bitCount != 32) || !setUpAlphaChannel(channels[3], target.alphaMask)))
        return false;
    const bool palette = layout.bitCount <= 8;
    std::uint32_t words[256];
    if (palette) paletteWords<RedFirst>(layout, words);
    for (std::uint64_t row = 0; row < layout.rows; ++row) {
        const std::uint8_t* src = bits + row * stored;
        std::uint8_t* out = target.data + static_cast<std::ptrdiff_t>(row) * target.rowStride;
        if (palette) {
            convertPaletteRow<RedFirst>(layout, words, src, out);
        } else if (alpha) {
            convertAlphaRow<RedFirst>(layout, channels, src, out);
        } else {
            convertTrueColourRow<RedFirst>(layout, channels, src, out);
        }
    }
    return true;
}

// A run-length stream: pairs of (count, value) runs, and escapes 0 0 (end
// of line), 0 1 (end of bitmap), 0 2 dx dy (move) and 0 n (n literal
// pixels, padded to an even number of bytes). Like the platform's own
// conversion it draws what it can: pixels past the end of a row are
// dropped, and decoding ends, successfully, at the end of the bitmap,
// below the last row, or where the stream ends. Pixels count only once an
// escape (end of line, end of bitmap, move) closes the stretch of the row
// they were drawn in: a stream that ends inside a stretch leaves that
// stretch black.
RunLengthStep endRunLength(RunLengthDecoder& d, std::uint8_t* row, bool blackOut) {
    d.ended = true;
    if (blackOut && d.y < d.rows) {
        const std::uint64_t end = d.x < d.width ? d.x : d.width;
        if (d.stretch < end) std::memset(row + 3 * d.stretch, 0, static_cast<std::size_t>(3 * (end - d.stretch)));
    }
    return RunLengthStep::Ended;
}

bool convertRunLength(const std::uint8_t* info, std::size_t infoSize, const std::uint8_t* stream, std::size_t size,
                      const DibTarget& target) {
    RunLengthDecoder d;
    if (!startRunLength(d, info, infoSize, target.redFirst)) return false;
    for (std::size_t at = 0; d.y < d.rows;) {
        std::uint8_t* row = target.data + static_cast<std::ptrdiff_t>(d.y) * target.rowStride;
        std::size_t used = 0;
        const RunLengthStep step = decodeRunLength(d, stream + at, size - at, true, row, used);
        at += used;
        if (step == RunLengthStep::Ended) return true;
    }
    return true;
}

std::string bitsText(std::uint32_t bitCount) { return countText(bitCount, "bit", "bits") + " a pixel"; }

// Reads the description into `layout`; where it describes a bitmap that
// is not converted, `why` (where given) says why in words.
bool readLayout(const std::uint8_t* info, std::size_t infoSize, Layout& layout, std::string* why = nullptr) {
    const auto refuse = [why](std::string text) {
        if (why) *why = std::move(text);
        return false;
    };
    if (infoSize < kInfoHeaderSize || readLe32(info) != kInfoHeaderSize) return refuse("no bitmap description");
    const std::int32_t width = static_cast<std::int32_t>(readLe32(info + 4));
    const std::int32_t height = static_cast<std::int32_t>(readLe32(info + 8));
    layout.bitCount = readLe16(info + 14);
    layout.compression = readLe32(info + 16);
    layout.sizeImage = readLe32(info + 20);
    const std::uint32_t coloursUsed = readLe32(info + 32);
    if (width <= 0 || height == 0)
        return refuse("a picture of " + std::to_string(width) + " x " + std::to_string(height) + " pixels");
    layout.width = static_cast<std::uint64_t>(width);
    layout.rows = dibRows(height);

    const bool rle = isRunLength(layout.compression);
    switch (layout.compression) {
        case kCompressionNone:
            if (layout.bitCount != 1 && layout.bitCount != 4 && layout.bitCount != 8 &&
                layout.bitCount != 16 && layout.bitCount != 24 && layout.bitCount != 32)
                return refuse(bitsText(layout.bitCount) + ", which is not read: only 1, 4, 8, 16, 24 and 32 are");
            break;
        case kCompressionRle8:
            if (layout.bitCount != 8) return refuse("run-length 8 with " + bitsText(layout.bitCount) + "; it needs 8");
            break;
        case kCompressionRle4:
            if (layout.bitCount != 4) return refuse("run-length 4 with " + bitsText(layout.bitCount) + "; it needs 4");
            break;
        case kCompressionBitFields:
            if (layout.bitCount != 16 && layout.bitCount != 32)
                return refuse("bit fields with " + bitsText(layout.bitCount) + "; they need 16 or 32");
            break;
        default:
            return refuse("compression " + std::to_string(layout.compression) + ", which is not read");
    }
    if (rle && height < 0) return refuse("a run-length bitmap stored top row first, which BMP does not allow");
    // The platform's conversion refuses uncompressed bits of no planes (and
    // takes any other count, and any count for run-length bits).
    if (!rle && readLe16(info + 12) == 0) return refuse("0 planes; a bitmap has 1");

    std::size_t at = kInfoHeaderSize;
    if (layout.compression == kCompressionBitFields) {
        if (infoSize - at < 12) return refuse("no bit-field masks");
        for (int c = 0; c < 3; ++c) layout.masks[c] = readLe32(info + at + 4 * c);
        at += 12;
        static const char* const kNames[3] = {"red", "green", "blue"};
        for (int c = 0; c < 3; ++c) {
            if (layout.masks[c] == 0) return refuse(std::string("a bit-field mask of 0 for ") + kNames[c]);
            if (!isOneRunOfBits(layout.masks[c]))
                return refuse(std::string("a bit-field mask for ") + kNames[c] + " whose bits are not in one run");
        }
    } else if (layout.bitCount == 16) {
        const std::uint32_t fiveFiveFive[3] = {0x7C00, 0x03E0, 0x001F};
        for (int c = 0; c < 3; ++c) layout.masks[c] = fiveFiveFive[c];
    } else if (layout.bitCount == 32) {
        const std::uint32_t eightEightEight[3] = {0xFF0000, 0x00FF00, 0x0000FF};
        for (int c = 0; c < 3; ++c) layout.masks[c] = eightEightEight[c];
    }
    if (layout.bitCount <= 8) {
        std::size_t entries = (infoSize - at) / 4;
        if (coloursUsed != 0 && coloursUsed < entries) entries = coloursUsed;
        if (entries > 256) entries = 256;
        for (std::size_t i = 0; i < entries; ++i) {
            const std::uint8_t* e = info + at + 4 * i;
            layout.palette[i] = Colour{e[0], e[1], e[2]};
        }
    }
    return true;
}

void swapPortable(std::uint8_t* __restrict out, const std::uint8_t* __restrict in, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        out[3 * i] = in[3 * i + 2];
        out[3 * i + 1] = in[3 * i + 1];
        out[3 * i + 2] = in[3 * i];
    }
}

#ifdef QIVCONV_X86
// Five pixels a step with one byte shuffle. Each 16-byte load and store
// reaches one byte into the next pixel, so the loop stops while a sixth
// pixel remains, and the store's extra byte is rewritten by the next step.
__attribute__((target("ssse3"))) void swapSsse3(std::uint8_t* __restrict out, const std::uint8_t* __restrict in,
                                                std::size_t n) {
    const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
    std::size_t i = 0;
#pragma GCC unroll 4
    for (; i + 6 <= n; i += 5) {
        const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * i), _mm_shuffle_epi8(pixels, order));
    }
    swapPortable(out + 3 * i, in + 3 * i, n - i);
}
#endif

}  // namespace

void swapRedAndBlue(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels) {
#ifdef QIVCONV_X86
    if (vectorLevel() >= 1) {
        swapSsse3(out, in, pixels);
        return;
    }
#endif
    swapPortable(out, in, pixels);
}

bool isOneRunOfBits(std::uint32_t mask) {
    while ((mask & 1u) == 0) mask >>= 1;
    return (mask & (mask + 1)) == 0;
}

std::uint64_t dibStoredRowBytes(std::uint32_t bitCount, std::uint64_t width) {
    return (static_cast<std::uint64_t>(bitCount) * width + 31) / 32 * 4;
}

bool dibHoldsRows(std::uint32_t bitCount, std::uint64_t width, std::uint64_t rows, std::uint64_t available) {
    const std::uint64_t stored = dibStoredRowBytes(bitCount, width);
    const std::uint64_t used = (static_cast<std::uint64_t>(bitCount) * width + 7) / 8;
    if (rows == 0) return true;
    return stored != 0 && used <= available && (rows - 1) <= (available - used) / stored;
}

bool isConvertibleDib(const std::uint8_t* info, std::size_t infoSize, std::string* why) {
    Layout layout;
    return readLayout(info, infoSize, layout, why);
}

bool convertDibBits(const std::uint8_t* info, std::size_t infoSize, const std::uint8_t* bits,
                    std::size_t bitsSize, const DibTarget& target) {
    Layout layout;
    if (!readLayout(info, infoSize, layout)) return false;
    if (isRunLength(layout.compression)) {
        if (target.alphaMask != 0) return false;
        std::size_t size = bitsSize;
        if (layout.sizeImage != 0 && layout.sizeImage < size) size = layout.sizeImage;
        return convertRunLength(info, infoSize, bits, size, target);
    }
    return target.redFirst ? convertUncompressed<true>(layout, bits, bitsSize, target)
                           : convertUncompressed<false>(layout, bits, bitsSize, target);
}

bool startRunLength(RunLengthDecoder& d, const std::uint8_t* info, std::size_t infoSize, bool redFirst) {
    Layout layout;
    if (!readLayout(info, infoSize, layout)) return false;
    if (!isRunLength(layout.compression)) return false;
    d = RunLengthDecoder{};
    d.width = layout.width;
    d.rows = layout.rows;
    d.four = layout.compression == kCompressionRle4;
    for (int i = 0; i < 256; ++i) {
        if (redFirst)
            putColour<true>(d.palette[i], layout.palette[i]);
        else
            putColour<false>(d.palette[i], layout.palette[i]);
    }
    return true;
}

RunLengthStep decodeRunLength(RunLengthDecoder& d, const std::uint8_t* s, std::size_t size, bool last,
                              std::uint8_t* row, std::size_t& used) {
    std::size_t at = 0;
    RunLengthStep step = RunLengthStep::NeedMore;
    while (true) {
        if (d.ended || d.y >= d.rows) {
            step = endRunLength(d, row, false);
            break;
        }
        if (!last && size - at < kRunLengthStepBytes) break;
        if (size - at < 2) {
            step = endRunLength(d, row, true);
            break;
        }
        const unsigned count = s[at];
        const unsigned value = s[at + 1];
        at += 2;
        if (count > 0) {
            const std::uint8_t* hi = d.palette[d.four ? value >> 4 : value];
            const std::uint8_t* lo = d.palette[d.four ? value & 15 : value];
            const std::uint64_t end = d.x + count < d.width ? d.x + count : d.width;
            for (std::uint64_t px = d.x; px < end; ++px) std::memcpy(row + 3 * px, ((px - d.x) & 1) ? lo : hi, 3);
            d.x += count;
        } else if (value == 0) {
            d.x = 0;
            ++d.y;
            d.stretch = 0;
            step = RunLengthStep::RowDone;
            break;
        } else if (value == 1) {
            step = endRunLength(d, row, false);
            break;
        } else if (value == 2) {
            d.stretch = d.x;  // the move closes the stretch, even if it is cut
            if (size - at < 2) {
                step = endRunLength(d, row, true);
                break;
            }
            d.x += s[at];
            d.y += s[at + 1];
            d.stretch = d.x;
            at += 2;
            if (s[at - 1] != 0) {
                step = RunLengthStep::RowDone;
                break;
            }
        } else {
            const std::size_t bytes = d.four ? (value + 1) / 2 : value;
            if (size - at < bytes) {
                step = endRunLength(d, row, true);
                break;
            }
            for (unsigned i = 0; i < value && d.x + i < d.width; ++i) {
                const unsigned index = d.four ? ((i & 1) ? s[at + i / 2] & 15 : s[at + i / 2] >> 4) : s[at + i];
                std::memcpy(row + 3 * (d.x + i), d.palette[index], 3);
            }
            d.x += value;
            const std::size_t padded = (bytes + 1) & ~static_cast<std::size_t>(1);
            at += size - at < padded ? size - at : padded;
        }
    }
    used = at;
    return step;
}
