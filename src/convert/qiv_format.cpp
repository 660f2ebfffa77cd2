#include "convert/qiv_format.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define QIVCONV_X86 1
#include <immintrin.h>
#endif

#include "common/little_endian.h"

namespace {

// The portable loop, one per combination of formats so that the strides
// are constants the compiler can vectorise. MF 0 means no mask.
template <int PF, int MF>
void interleavePortable(std::uint8_t* __restrict out, const std::uint8_t* __restrict p,
                        const std::uint8_t* __restrict m, std::size_t n) {
    if constexpr (PF == 4 && MF == 0) {
        std::memcpy(out, p, n * 4);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t* src = p + i * PF;
            std::uint8_t* dst = out + i * 4;
            dst[0] = src[0];
            dst[1] = src[PF == 1 ? 0 : 1];
            dst[2] = src[PF == 1 ? 0 : 2];
            if constexpr (MF != 0) {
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
    const __m128i spreadGrey = _mm_setr_epi8(0, 0, 0, -1, 1, 1, 1, -1, 2, 2, 2, -1, 3, 3, 3, -1);
    const __m128i spreadRgb = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i alphaFromBytes = _mm_setr_epi8(-1, -1, -1, 0, -1, -1, -1, 1, -1, -1, -1, 2, -1, -1, -1, 3);
    const __m128i alphaFrom3 = _mm_setr_epi8(-1, -1, -1, 0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9);
    const __m128i colourBits = _mm_set1_epi32(0x00FFFFFF);
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));

    constexpr bool wideReads = PF == 3 || MF == 3;
    const std::size_t groups = wideReads ? (n >= 6 ? (n - 2) / 4 : 0) : n / 4;
#pragma GCC unroll 8
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t i = g * 4;
        __m128i colour;
        if constexpr (PF == 1) {
            std::int32_t grey;
            std::memcpy(&grey, p + i, 4);
            colour = _mm_shuffle_epi8(_mm_cvtsi32_si128(grey), spreadGrey);
        } else if constexpr (PF == 3) {
            colour = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i * 3)), spreadRgb);
        } else {
            colour = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i * 4));
        }
        __m128i pixel;
        if constexpr (MF == 0) {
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
                alpha = _mm_slli_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m + i * 4)), 24);
            }
            pixel = _mm_or_si128(_mm_and_si128(colour, colourBits), alpha);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 4), pixel);
    }
    const std::size_t done = groups * 4;
    interleavePortable<PF, MF>(out + done * 4, p + done * PF, MF ? m + done * MF : nullptr, n - done);
}

bool haveSsse3() {
    static const bool have = __builtin_cpu_supports("ssse3");
    return have;
}
#endif

template <int PF, int MF>
void interleave(std::uint8_t* out, const std::uint8_t* p, const std::uint8_t* m, std::size_t n) {
#ifdef QIVCONV_X86
    if (!(PF == 4 && MF == 0) && haveSsse3()) {
        interleaveSsse3<PF, MF>(out, p, m, n);
        return;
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
        default: interleave<PF, 0>(out, p, nullptr, n); break;
    }
}

}  // namespace

void encodeQivHeaderFields(std::uint8_t* out, std::int32_t width, std::int32_t height) {
    // Unsigned arithmetic gives the low 32 bits of the signed product.
    const std::uint32_t bytes =
        static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(height) * 4u;
    writeLe32(out + 3, bytes);
    writeLe32(out + 7, static_cast<std::uint32_t>(width));
    writeLe32(out + 11, static_cast<std::uint32_t>(height));
    out[15] = 0;
}

void interleavePixels(std::uint8_t* out, const std::uint8_t* picture, int pictureFormat,
                      const std::uint8_t* mask, int maskFormat, std::size_t first,
                      std::size_t count) {
    const std::uint8_t* p = picture + first * static_cast<std::size_t>(pictureFormat);
    const std::uint8_t* m = mask ? mask + first * static_cast<std::size_t>(maskFormat) : nullptr;
    const int mf = mask ? maskFormat : 0;
    switch (pictureFormat) {
        case 1: interleaveWithMask<1>(out, p, m, mf, count); break;
        case 3: interleaveWithMask<3>(out, p, m, mf, count); break;
        case 4: interleaveWithMask<4>(out, p, m, mf, count); break;
        default: break;
    }
}
