// Undoing a PNG row's filter (None, Sub, Up, Average, Paeth) in place. On
// x86 the filters of 3-, 4-, 6- and 8-byte pixels and the Up filter run
// with SSE2, a pixel (or sixteen bytes) at a time; the plain loops serve the
// other steps and other processors, and the tests hold the two to the same
// bytes (vectorLevelLimit() 0 picks the plain ones).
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
