#include "readers/png_filters.h"

#include <cstring>

#include "common/cpu.h"

namespace {

inline std::uint8_t paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    const int p = a + b - c;
    const int pa = p > a ? p - a : a - p;
    const int pb = p > b ? p - b : b - p;
    const int pc = p > c ? p - c : c - p;
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

void unfilterPlain(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prior, std::size_t size,
                   std::size_t step) {
    switch (filter) {
        case 1:
            for (std::size_t i = step; i < size; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - step]);
            break;
        case 2:
            for (std::size_t i = 0; i < size; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prior[i]);
            break;
        case 3:
            for (std::size_t i = 0; i < step && i < size; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prior[i] / 2);
            for (std::size_t i = step; i < size; ++i)
                row[i] = static_cast<std::uint8_t>(row[i] + ((row[i - step] + prior[i]) >> 1));
            break;
        case 4:
            for (std::size_t i = 0; i < step && i < size; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prior[i]);
            for (std::size_t i = step; i < size; ++i)
                row[i] = static_cast<std::uint8_t>(row[i] + paeth(row[i - step], prior[i], prior[i - step]));
            break;
        default:
            break;
    }
}

#ifdef QIVCONV_X86
// A pixel of `Bytes` bytes in the low bytes of a register, read with the
// bytes after it up to a whole 4 or 8 (the rows have room past their end):
// those bytes belong to the next pixel, and the loops leave them out of
// every sum (`keep`). A pixel is stored back with its own bytes only, so
// that the next pixel's read never overlaps a store still in flight (the
// processor cannot forward part of a store to a read, and waits for it).
template <int Bytes>
inline __m128i loadPixel(const std::uint8_t* p) {
    if constexpr (Bytes > 4) {
        return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    } else {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return _mm_cvtsi32_si128(static_cast<int>(v));
    }
}

template <int Bytes>
inline void storePixel(std::uint8_t* p, __m128i v) {
    if constexpr (Bytes > 4) {
        const std::uint64_t x = static_cast<std::uint64_t>(_mm_cvtsi128_si64(v));
        std::memcpy(p, &x, Bytes);
    } else {
        const std::uint32_t x = static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
        std::memcpy(p, &x, Bytes);
    }
}

// The bytes of one pixel in a register (of 8 bits a lane).
template <int Bytes>
inline __m128i pixelMask() {
    return _mm_cvtsi64_si128(static_cast<long long>(Bytes == 8 ? ~0ull : (1ull << (8 * Bytes)) - 1));
}

void upSse2(std::uint8_t* row, const std::uint8_t* prior, std::size_t size) {
    std::size_t i = 0;
    for (; i + 16 <= size; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prior + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), _mm_add_epi8(x, b));
    }
    for (; i < size; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prior[i]);
}

template <int Bytes>
void subSse2(std::uint8_t* row, std::size_t size) {
    const __m128i keep = pixelMask<Bytes>();
    __m128i a = _mm_setzero_si128();
    for (std::size_t i = 0; i + Bytes <= size; i += Bytes) {
        const __m128i x = _mm_add_epi8(loadPixel<Bytes>(row + i), a);
        storePixel<Bytes>(row + i, x);
        a = _mm_and_si128(x, keep);
    }
}

template <int Bytes>
void averageSse2(std::uint8_t* row, const std::uint8_t* prior, std::size_t size) {
    const __m128i one = _mm_set1_epi8(1), keep = pixelMask<Bytes>();
    __m128i a = _mm_setzero_si128();
    for (std::size_t i = 0; i + Bytes <= size; i += Bytes) {
        const __m128i b = _mm_and_si128(loadPixel<Bytes>(prior + i), keep);
        // (a + b) >> 1: the rounded-up average less the carry it added.
        const __m128i average = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
        const __m128i x = _mm_add_epi8(loadPixel<Bytes>(row + i), average);
        storePixel<Bytes>(row + i, x);
        a = _mm_and_si128(x, keep);
    }
}

inline __m128i absolute16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

template <int Bytes>
void paethSse2(std::uint8_t* row, const std::uint8_t* prior, std::size_t size) {
    const __m128i zero = _mm_setzero_si128(), keep = pixelMask<Bytes>();
    const __m128i keepWide = _mm_unpacklo_epi8(keep, zero), low = _mm_set1_epi16(0xFF);
    __m128i a = zero, c = zero;  // sixteen bits a byte
    for (std::size_t i = 0; i + Bytes <= size; i += Bytes) {
        const __m128i b = _mm_unpacklo_epi8(_mm_and_si128(loadPixel<Bytes>(prior + i), keep), zero);
        const __m128i x = _mm_unpacklo_epi8(loadPixel<Bytes>(row + i), zero);
        const __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
        const __m128i pa = absolute16(bc), pb = absolute16(ac), pc = absolute16(_mm_add_epi16(bc, ac));
        // a where pa <= pb and pa <= pc; else b where pb <= pc; else c.
        const __m128i takeA = _mm_andnot_si128(_mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc)),
                                               _mm_set1_epi16(-1));
        const __m128i takeB = _mm_andnot_si128(_mm_or_si128(takeA, _mm_cmpgt_epi16(pb, pc)), _mm_set1_epi16(-1));
        const __m128i takeC = _mm_andnot_si128(_mm_or_si128(takeA, takeB), _mm_set1_epi16(-1));
        const __m128i predicted = _mm_or_si128(_mm_or_si128(_mm_and_si128(takeA, a), _mm_and_si128(takeB, b)),
                                               _mm_and_si128(takeC, c));
        const __m128i sum = _mm_and_si128(_mm_add_epi16(x, predicted), low);
        storePixel<Bytes>(row + i, _mm_packus_epi16(sum, zero));
        a = _mm_and_si128(sum, keepWide);
        c = b;
    }
}

// Up with 32-byte registers, where the processor has them.
__attribute__((target("avx2"))) void upAvx2(std::uint8_t* row, const std::uint8_t* prior, std::size_t size) {
    std::size_t i = 0;
    for (; i + 32 <= size; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prior + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + i), _mm256_add_epi8(x, b));
    }
    upSse2(row + i, prior + i, size - i);
}

void up(std::uint8_t* row, const std::uint8_t* prior, std::size_t size) {
    if (vectorLevel() >= 2)
        upAvx2(row, prior, size);
    else
        upSse2(row, prior, size);
}

// Sub of pixels of one or two bytes: sixteen bytes at a time, each the sum
// of those before it in the register (four or three shifted adds) plus the
// last pixel of the sixteen before.
template <int Bytes>
void subNarrowSse2(std::uint8_t* row, std::size_t size) {
    __m128i carry = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 16 <= size; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        if constexpr (Bytes == 1) x = _mm_add_epi8(x, _mm_slli_si128(x, 1));
        x = _mm_add_epi8(x, _mm_slli_si128(x, 2));
        x = _mm_add_epi8(x, _mm_slli_si128(x, 4));
        x = _mm_add_epi8(x, _mm_slli_si128(x, 8));
        x = _mm_add_epi8(x, carry);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), x);
        // The last pixel in every lane.
        if constexpr (Bytes == 1) {
            carry = _mm_shuffle_epi32(_mm_shufflehi_epi16(_mm_unpackhi_epi8(x, x), 0xFF), 0xFF);
        } else {
            carry = _mm_shuffle_epi32(_mm_shufflehi_epi16(x, 0xFF), 0xFF);
        }
    }
    for (i = i == 0 ? Bytes : i; i < size; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - Bytes]);
}

// Average of one-byte pixels: a chain from each byte to the next, the byte
// before kept in a register rather than read back from the row.
void averageNarrow(std::uint8_t* row, const std::uint8_t* prior, std::size_t size) {
    unsigned a = 0;
    for (std::size_t i = 0; i < size; ++i) {
        a = (row[i] + ((a + prior[i]) >> 1)) & 0xFFu;
        row[i] = static_cast<std::uint8_t>(a);
    }
}

// Paeth of one-byte pixels: a chain from each byte to the next, so kept in
// plain registers without branches (the predictor's choice is data, and
// mispredicted branches cost more than the choice).
void paethNarrow(std::uint8_t* row, const std::uint8_t* prior, std::size_t size) {
    if (size == 0) return;
    int a = static_cast<std::uint8_t>(row[0] + prior[0]);
    row[0] = static_cast<std::uint8_t>(a);
    int c = prior[0];
    for (std::size_t i = 1; i < size; ++i) {
        const int b = prior[i];
        const int bc = b - c, ac = a - c;
        const int pa = bc < 0 ? -bc : bc;
        const int pb = ac < 0 ? -ac : ac;
        const int pc = bc + ac < 0 ? -(bc + ac) : bc + ac;
        const int bOrC = pb <= pc ? b : c;
        const int predicted = (pa <= pb && pa <= pc) ? a : bOrC;
        a = (row[i] + predicted) & 0xFF;
        row[i] = static_cast<std::uint8_t>(a);
        c = b;
    }
}

template <int Bytes>
void unfilterSse2(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prior, std::size_t size) {
    switch (filter) {
        case 1: subSse2<Bytes>(row, size); break;
        case 2: up(row, prior, size); break;
        case 3: averageSse2<Bytes>(row, prior, size); break;
        case 4: paethSse2<Bytes>(row, prior, size); break;
        default: break;
    }
}
#endif

}  // namespace

bool unfilterRow(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prior, std::size_t size,
                 std::size_t step) {
    if (filter > 4) return false;
    if (filter == 0) return true;
#ifdef QIVCONV_X86
    if (vectorLevel() >= 1 && size % step == 0) {
        switch (step) {
            case 1:
                switch (filter) {
                    case 1: subNarrowSse2<1>(row, size); return true;
                    case 2: up(row, prior, size); return true;
                    case 3: averageNarrow(row, prior, size); return true;
                    case 4: paethNarrow(row, prior, size); return true;
                    default: break;
                }
                break;
            case 2:
                if (filter == 1) {
                    subNarrowSse2<2>(row, size);
                    return true;
                }
                unfilterSse2<2>(filter, row, prior, size);
                return true;
            case 3: unfilterSse2<3>(filter, row, prior, size); return true;
            case 4: unfilterSse2<4>(filter, row, prior, size); return true;
            case 6: unfilterSse2<6>(filter, row, prior, size); return true;
            case 8: unfilterSse2<8>(filter, row, prior, size); return true;
            default:
                if (filter == 2) {
                    up(row, prior, size);
                    return true;
                }
                break;
        }
    }
#endif
    unfilterPlain(filter, row, prior, size, step);
    return true;
}
