// Undoing a PNG row's filter (None, Sub, Up, Average, Paeth) in place. On
// x86 the filters of 2-, 3-, 4-, 6- and 8-byte pixels run with SSE2 a pixel
// at a time, Sub of 1- and 2-byte pixels sixteen bytes at a time, Paeth of
// 1-byte pixels without branches, and Up sixteen bytes at a time (32 where
// the processor has AVX2); the plain loops serve the rest and other
// processors, and the tests hold every level to the plain loops' bytes
// (vectorLevelLimit() 0 picks them).
#pragma once

#include <cstddef>
#include <cstdint>

// Undoes filter `filter` on the `size` bytes of `row`, given `prior`, the
// row above as unfiltered (zeros for a pass's first row), and `step`, the
// bytes between a byte and the one its filters look back to (1 for pixels
// of less than a byte). Both rows are read up to kFilterSlack bytes past
// `size` (and those bytes of `row` written back as they were). False for a
// filter type PNG does not have.
bool unfilterRow(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prior, std::size_t size,
                 std::size_t step);

// The room rows must have past their bytes.
constexpr std::size_t kFilterSlack = 8;
