// Numbers on the command line: plain decimal only.
#pragma once

#include <cstdint>

// The value of the longest leading decimal number in `text`: optional
// white space, an optional sign, digits with an optional full stop, and an
// optional exponent (e, E, d or D, optional sign, digits). Text that does
// not begin with such a number gives 0; hexadecimal forms and the words for
// infinity and not-a-number are not numbers. Too large a number gives an
// infinity of its sign.
double parseNumber(const char* text);

// Drops the fraction; anything outside the signed 32-bit range, infinities
// included, becomes -2147483648.
std::int32_t truncateToInt32(double value);
