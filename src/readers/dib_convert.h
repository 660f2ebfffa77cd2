// Conversion of device-independent bitmap bits to 24-bit pixels.
//
// The description handed in is laid out as the platform's bitmap info: a
// 40-byte info header, then the three bit-field masks when the compression
// is 3 (bit fields), then the colour table of 4-byte entries (blue, green,
// red, unused).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr std::size_t kInfoHeaderSize = 40;
constexpr std::uint32_t kCompressionNone = 0;
constexpr std::uint32_t kCompressionRle8 = 1;
constexpr std::uint32_t kCompressionRle4 = 2;
constexpr std::uint32_t kCompressionBitFields = 3;

// Whether a bitmap's compression is a run-length stream (RLE8 or RLE4).
inline bool isRunLength(std::uint32_t compression) {
    return compression == kCompressionRle8 || compression == kCompressionRle4;
}

// Where converted rows go. Source row i (in the order the bits store them)
// lands at `data + i * rowStride`; each pixel is three bytes, blue, green,
// red, or red, green, blue when `redFirst` is set; with `alphaMask` (of a
// 16- or 32-bit uncompressed or bit-field bitmap) four bytes, the fourth
// the pixel's alpha from that mask. Pixels that a run-length stream skips
// are left untouched.
struct DibTarget {
    std::uint8_t* data = nullptr;
    std::ptrdiff_t rowStride = 0;
    bool redFirst = false;
    std::uint32_t alphaMask = 0;
};

// Converts every row of the bitmap described by `info` from `bits`, of
// which `bitsSize` bytes may be read, giving the rows that the platform's
// own conversion gives. Fails, without reading outside either block, on a
// description it does not support (depths and compressions beyond 1, 4, 8,
// 16, 24, 32 bits, run-length 4 and 8, bit fields; empty or
// non-contiguous masks; a top-down run-length bitmap; a width or height of
// 0) and on uncompressed bits that the block does not hold. A run-length
// stream draws what it can (see convertRunLength). On failure the
// target may hold part of the picture.
bool convertDibBits(const std::uint8_t* info, std::size_t infoSize, const std::uint8_t* bits,
                    std::size_t bitsSize, const DibTarget& target);

// A run-length stream (RLE8 or RLE4) decoded a row at a time, in the order
// the stream draws them (the bottom row first), so that a picture of any
// size is read with one row in memory. Its rules are convertDibBits's.
struct RunLengthDecoder {
    std::uint64_t width = 0;
    std::uint64_t rows = 0;
    bool four = false;
    std::uint8_t palette[256][3] = {};  // in the order the pixels are delivered
    std::uint64_t x = 0, y = 0;
    std::uint64_t stretch = 0;  // where the row's open stretch begins
    bool ended = false;
};

// The most bytes one step of the stream reads: a literal of 255 8-bit
// pixels and its padding.
constexpr std::size_t kRunLengthStepBytes = 2 + 256;

enum class RunLengthStep {
    RowDone,   // the stream left the row it was drawing (row `y` before the step)
    Ended,     // nothing more is drawn
    NeedMore,  // fewer than kRunLengthStepBytes bytes are left and more follow
};

// Sets the decoder up for the run-length bitmap `info` describes; false
// where it is not one convertDibBits converts.
bool startRunLength(RunLengthDecoder& decoder, const std::uint8_t* info, std::size_t infoSize, bool redFirst);

// Decodes the stream's next bytes (`size` of them; `last` when the stream
// ends with them) into `row`, the row the decoder is at (width x 3 bytes),
// until the stream leaves that row or ends or wants more bytes; `used`
// says how many bytes it took. A stream that ends inside a stretch blacks
// that stretch out again. Pixels not drawn are left as they were.
RunLengthStep decodeRunLength(RunLengthDecoder& decoder, const std::uint8_t* bytes, std::size_t size, bool last,
                              std::uint8_t* row, std::size_t& used);

// Copies `pixels` 3-byte pixels from `in` to `out` with the first and third
// byte of each swapped (blue, green, red to red, green, blue). The two
// blocks must not overlap.
void swapRedAndBlue(std::uint8_t* out, const std::uint8_t* in, std::size_t pixels);

// Whether convertDibBits supports the bitmap that `info` describes (depth,
// compression, masks, size), so that nothing need be allocated for one it
// will refuse; where it does not, `why` says why in words.
bool isConvertibleDib(const std::uint8_t* info, std::size_t infoSize, std::string* why = nullptr);

// Whether the set bits of `mask` (not 0) stand in one run, as a channel's
// bit-field mask must.
bool isOneRunOfBits(std::uint32_t mask);

// Bytes of one stored row of an uncompressed bitmap: rows are padded to a
// multiple of four bytes.
std::uint64_t dibStoredRowBytes(std::uint32_t bitCount, std::uint64_t width);

// Whether `available` bytes hold every stored row of an uncompressed
// bitmap (the last row need not carry its padding).
bool dibHoldsRows(std::uint32_t bitCount, std::uint64_t width, std::uint64_t rows, std::uint64_t available);

// The number of rows of a bitmap of `height`: negative for top-down ones.
inline std::uint64_t dibRows(std::int32_t height) {
    return height < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(height))
                      : static_cast<std::uint64_t>(height);
}
