#include "convert/qiv_format.h"

#include <cstring>

namespace {

void putLittle32(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
    out[2] = static_cast<std::uint8_t>(value >> 16);
    out[3] = static_cast<std::uint8_t>(value >> 24);
}

// One loop per combination of formats, so that the compiler sees fixed
// strides and can vectorise it. MF 0 means no mask.
template <int PF, int MF>
void interleave(std::uint8_t* __restrict out, const std::uint8_t* __restrict p,
                const std::uint8_t* __restrict m, std::size_t n) {
    if constexpr (PF == 4 && MF == 0) {
        std::memcpy(out, p, n * 4);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t* src = p + i * PF;
            std::uint8_t* dst = out + i * 4;
            if constexpr (PF == 1) {
                dst[0] = src[0];
                dst[1] = src[0];
                dst[2] = src[0];
            } else {
                dst[0] = src[0];
                dst[1] = src[1];
                dst[2] = src[2];
            }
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
    putLittle32(out + 3, bytes);
    putLittle32(out + 7, static_cast<std::uint32_t>(width));
    putLittle32(out + 11, static_cast<std::uint32_t>(height));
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
