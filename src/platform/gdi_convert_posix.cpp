/*
 * Answers for platforms with no converter: both seams start at functions that fail without
 * touching the section.
 */
#include "platform/gdi_convert.h"

// No platform conversion here: our own conversion serves.

namespace {

GdiResult none(GdiSection&, const std::uint8_t*, const std::uint8_t*, std::int32_t, std::int32_t) {
    return GdiResult::Failed;
}

bool noneAgain(GdiSection&, const std::uint8_t*, const std::uint8_t*, std::uint32_t) { return false; }

}  // namespace

GdiSection::~GdiSection() = default;

bool platformConvertsBitmaps() { return false; }

GdiResult (*gdiConvert)(GdiSection&, const std::uint8_t*, const std::uint8_t*, std::int32_t, std::int32_t) = none;
bool (*gdiConvertAgain)(GdiSection&, const std::uint8_t*, const std::uint8_t*, std::uint32_t) = noneAgain;

GdiResult convertWithPlatform(const std::uint8_t*, const std::uint8_t*, std::vector<std::uint8_t>&) {
    return GdiResult::Failed;
}
