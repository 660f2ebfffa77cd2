/*
 * Builds the four-byte pixels of a QIV from a picture and an optional mask, and writes and reads
 * its 16-byte header. interleavePixels turns the formats given at run time into template
 * arguments, and interleave picks the widest loop that vectorLevel allows. Each vector loop
 * handles whole groups and leaves the rest to the next narrower one, down to the portable loop,
 * which takes any count. All of them must therefore give the same bytes for the same pixel.
 */
#include "convert/qiv_format.h"

#include <cstring>

#include "common/little_endian.h"
#include "common/cpu.h"

namespace {

// The portable loop, one per combination of formats so that the strides
// are constants the compiler can vectorise. MF 0 means no mask.
template <int PF, int MF>
void interleavePortable(std::uint8_t* __restrict out, const std::uint8_t* __restrict p,
                        const std::uint8_t* __restrict m, std::size_t n) {
    // Four-byte pixels without a mask already have the result's layout, so their own fourth byte
    // goes through as alpha.
    if constexpr (PF == 4 && MF == 0) {
        std::memcpy(out, p, n * 4);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t* src = p + i * PF;
            std::uint8_t* dst = out + i * 4;
            dst[0] = src[0];
            // A one-byte picture repeats its grey value in all three colour bytes: 80 becomes 80,
            // 80, 80.
            dst[1] = src[PF == 1 ? 0 : 1];
            dst[2] = src[PF == 1 ? 0 : 2];
            if constexpr (MF != 0) {
                // The alpha is the first byte of each mask pixel, whatever the mask's format, and
                // it replaces the fourth byte of a four-byte picture.
                dst[3] = m[i * MF];
            } else if constexpr (PF == 4) {
                dst[3] = src[3];
            } else {
                dst[3] = 255;
            }
        }
    }
}

#ifdef QIVCONV_X86
// Four pixels at a time with byte shuffles: the colour bytes of four source
// pixels are spread into four 32-bit lanes and the alpha bytes put on top.
// 3-byte formats are read 16 bytes at a time, four bytes beyond the group:
// the loop stops while two more pixels of the span remain, and the portable
// loop finishes the span.
template <int PF, int MF>
__attribute__((target("ssse3"))) void interleaveSsse3(std::uint8_t* __restrict out, const std::uint8_t* __restrict p,
                                                      const std::uint8_t* __restrict m, std::size_t n) {
    // In these shuffles an index picks a source byte and -1 writes zero. The colour shuffles leave
    // each fourth byte zero and the alpha shuffles leave the other three zero, so the halves can
    // be joined with a plain OR.
    const __m128i spreadGrey = _mm_setr_epi8(0, 0, 0, -1, 1, 1, 1, -1, 2, 2, 2, -1, 3, 3, 3, -1);
    const __m128i spreadRgb = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i alphaFromBytes = _mm_setr_epi8(-1, -1, -1, 0, -1, -1, -1, 1, -1, -1, -1, 2, -1, -1, -1, 3);
    const __m128i alphaFrom3 = _mm_setr_epi8(-1, -1, -1, 0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9);
    const __m128i colourBits = _mm_set1_epi32(0x00FFFFFF);
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));

    constexpr bool wideReads = PF == 3 || MF == 3;
    // With n = 6, one group reads 16 of the 18 bytes; with n = 5 the same read would pass the end
    // of 15. The test n >= 6 also keeps n - 2 from wrapping around for n below 2.
    const std::size_t groups = wideReads ? (n >= 6 ? (n - 2) / 4 : 0) : n / 4;
#pragma GCC unroll 8
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t i = g * 4;
        __m128i colour;
        if constexpr (PF == 1) {
            std::int32_t grey;
            // memcpy reads exactly four bytes and needs no alignment, so one-byte formats can use
            // n / 4 groups without a margin.
            std::memcpy(&grey, p + i, 4);
            colour = _mm_shuffle_epi8(_mm_cvtsi32_si128(grey), spreadGrey);
        } else if constexpr (PF == 3) {
            colour = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i * 3)), spreadRgb);
        } else {
            colour = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i * 4));
        }
        __m128i pixel;
        if constexpr (MF == 0) {
            // The colour shuffles left the top byte zero, so the OR makes it 255. A four-byte
            // picture keeps its own alpha instead.
            pixel = PF == 4 ? colour : _mm_or_si128(colour, opaque);
        } else {
            __m128i alpha;
            if constexpr (MF == 1) {
                std::int32_t bytes;
                std::memcpy(&bytes, m + i, 4);
                alpha = _mm_shuffle_epi8(_mm_cvtsi32_si128(bytes), alphaFromBytes);
            } else if constexpr (MF == 3) {
                alpha = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m + i * 3)), alphaFrom3);
            } else {
                // In a little-endian lane the first mask byte is the lowest; shifting by 24 moves
                // it to the alpha's place and pushes the other three out.
                alpha = _mm_slli_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m + i * 4)), 24);
            }
            // The AND matters for four-byte pictures: their own alpha would otherwise be mixed
            // with the mask's by the OR.
            pixel = _mm_or_si128(_mm_and_si128(colour, colourBits), alpha);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 4), pixel);
    }
    const std::size_t done = groups * 4;
    // Without a mask `m` is null, so it is passed on as null and not moved forward.
    interleavePortable<PF, MF>(out + done * 4, p + done * PF, MF ? m + done * MF : nullptr, n - done);
}

// Eight 3-byte pixels from `at`, four in each 128-bit lane, shuffled by
// `order`: one 32-byte load (8 bytes beyond the group), its 32-bit words
// 3 to 6 moved up into the high lane.
__attribute__((target("avx2"))) inline __m256i threeByteGroup(const std::uint8_t* at, __m256i order) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    // The byte shuffle cannot cross the 128-bit lanes, so each lane must hold its own four pixels
    // first. Pixel 4 starts at byte 12, which is word 3; that word therefore opens the high lane.
    // The low lane gets it too, but `order` does not pick it there.
    const __m256i lanes = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6));
    return _mm256_shuffle_epi8(lanes, order);
}

// Eight pixels at a time: the same shuffles in both 128-bit lanes.
template <int PF, int MF>
__attribute__((target("avx2"))) void interleaveAvx2(std::uint8_t* __restrict out, const std::uint8_t* __restrict p,
                                                    const std::uint8_t* __restrict m, std::size_t n) {
    const __m256i spreadRgb = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                               0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m256i alphaFrom3 = _mm256_setr_epi8(-1, -1, -1, 0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9,  //
                                                -1, -1, -1, 0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9);
    const __m256i colourBits = _mm256_set1_epi32(0x00FFFFFF);
    const __m256i opaque = _mm256_set1_epi32(static_cast<int>(0xFF000000u));

    // 3-byte formats read 32 bytes for a group's 24: the loop stops while
    // three more pixels of the span remain.
    constexpr bool wideReads = PF == 3 || MF == 3;
    // With n = 11, one group reads 32 of the 33 bytes; ten pixels have only 30. The test also
    // keeps n - 3 from wrapping around for small n.
    const std::size_t groups = wideReads ? (n >= 11 ? (n - 3) / 8 : 0) : n / 8;
#pragma GCC unroll 4
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t i = g * 8;
        __m256i colour;
        if constexpr (PF == 1) {
            const __m256i grey = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + i)));
            // Multiplying by 0x010101 copies the grey into the three low bytes: 0x80 becomes
            // 0x808080, and the alpha byte stays zero.
            colour = _mm256_mullo_epi32(grey, _mm256_set1_epi32(0x010101));
        } else if constexpr (PF == 3) {
            colour = threeByteGroup(p + i * 3, spreadRgb);
        } else {
            colour = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i * 4));
        }
        __m256i pixel;
        if constexpr (MF == 0) {
            pixel = PF == 4 ? colour : _mm256_or_si256(colour, opaque);
        } else {
            __m256i alpha;
            if constexpr (MF == 1) {
                alpha = _mm256_slli_epi32(
                    _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(m + i))), 24);
            } else if constexpr (MF == 3) {
                alpha = threeByteGroup(m + i * 3, alphaFrom3);
            } else {
                alpha = _mm256_slli_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + i * 4)), 24);
            }
            pixel = _mm256_or_si256(_mm256_and_si256(colour, colourBits), alpha);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * 4), pixel);
    }
    const std::size_t done = groups * 8;
    // With 3-byte formats up to ten pixels can be left. For n = 18, this loop does 8, the SSSE3
    // loop does 8 of the remaining 10, and the portable loop does the last 2.
    interleaveSsse3<PF, MF>(out + done * 4, p + done * PF, MF ? m + done * MF : nullptr, n - done);
}

#endif

template <int PF, int MF>
void interleave(std::uint8_t* out, const std::uint8_t* p, const std::uint8_t* m, std::size_t n) {
#ifdef QIVCONV_X86
    // The plain copy of four-byte pixels is left to memcpy, so the processor's level is not even
    // asked.
    if constexpr (!(PF == 4 && MF == 0)) {
        // The vector functions use instructions that a processor may lack, so they must be reached
        // only through this run-time check: 2 leads to AVX2, 1 to SSSE3, anything else to the
        // portable loop.
        const int level = vectorLevel();
        if (level == 2) {
            interleaveAvx2<PF, MF>(out, p, m, n);
            return;
        }
        if (level == 1) {
            interleaveSsse3<PF, MF>(out, p, m, n);
            return;
        }
    }
#endif
    interleavePortable<PF, MF>(out, p, m, n);
}

template <int PF>
void interleaveWithMask(std::uint8_t* out, const std::uint8_t* p, const std::uint8_t* m,
                        int maskFormat, std::size_t n) {
    switch (maskFormat) {
        case 1: interleave<PF, 1>(out, p, m, n); break;
        case 3: interleave<PF, 3>(out, p, m, n); break;
        case 4: interleave<PF, 4>(out, p, m, n); break;
        // Any other mask format counts as no mask; the mask pointer is then dropped, and the alpha
        // comes from a four-byte picture or is 255.
        default: interleave<PF, 0>(out, p, nullptr, n); break;
    }
}

}  // namespace

void encodeQivHeaderFields(std::uint8_t* out, std::int32_t width, std::int32_t height) {
    // Unsigned arithmetic gives the low 32 bits of the signed product.
    const std::uint32_t bytes =
        static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(height) * 4u;
    // Bytes 0 to 2 are not touched here, so the magic has to be written separately. The fields
    // follow it without padding: a 2 x 3 picture gets length 24 at byte 3, width 2 at byte 7 and
    // height 3 at byte 11.
    writeLe32(out + 3, bytes);
    writeLe32(out + 7, static_cast<std::uint32_t>(width));
    writeLe32(out + 11, static_cast<std::uint32_t>(height));
    out[15] = 0;
}

void interleavePixels(std::uint8_t* out, const std::uint8_t* picture, int pictureFormat,
                      const std::uint8_t* mask, int maskFormat, std::size_t first,
                      std::size_t count) {
    // `first` moves the picture and the mask but not `out`, which must already point to where the
    // first result goes. With first = 100, a 3-byte picture starts at byte 300 and a 1-byte mask
    // at byte 100.
    const std::uint8_t* p = picture + first * static_cast<std::size_t>(pictureFormat);
    const std::uint8_t* m = mask ? mask + first * static_cast<std::size_t>(maskFormat) : nullptr;
    // A null mask overrides whatever maskFormat says, so no loop that reads a mask is reached
    // without one.
    const int mf = mask ? maskFormat : 0;
    // The picture format must be 1, 3 or 4; with another value nothing is written to `out`.
    switch (pictureFormat) {
        case 1: interleaveWithMask<1>(out, p, m, mf, count); break;
        case 3: interleaveWithMask<3>(out, p, m, mf, count); break;
        case 4: interleaveWithMask<4>(out, p, m, mf, count); break;
        default: break;
    }
}

// Works in place on four-byte pixels and leaves the second and fourth bytes alone. It turns
// red-first into blue-first and back, so a second call undoes the first.
void swapFirstAndThird(std::uint8_t* pixels, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t* p = pixels + i * 4;
        const std::uint8_t first = p[0];
        p[0] = p[2];
        p[2] = first;
    }
}

// Reads 16 bytes without a length to check against, so the caller must supply that many. Nothing
// is refused: a wrong magic only clears the flag, and judging the fields is the caller's task, as
// describeQivFile does with the size.
QivHeader decodeQivHeader(const std::uint8_t* bytes) {
    QivHeader h;
    h.magic = std::memcmp(bytes, kQivMagic, kQivMagicSize) == 0;
    h.length = readLe32(bytes + 3);
    h.width = readLe32s(bytes + 7);
    h.height = readLe32s(bytes + 11);
    h.last = bytes[15];
    return h;
}
