/*
 * Pins how number text becomes a double and then a 32-bit integer. The first test chains
 * parseNumber and truncateToInt32 over a table; the second looks at the double alone, where
 * infinities and fractions still show.
 */
#include "qivconv/number_arg.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

struct NumberCase {
    const char* text;
    std::int32_t truncated;
};

TEST(NumberArg, DecodesOnlyPlainDecimalAndTruncates) {
    // 1d3 is 1 times ten to the third, 1000; 0x10 ends at the x and gives 0; 2147483648, one past
    // the largest value, gives INT32_MIN.
    const NumberCase cases[] = {
        {"0.9", 0},           {"abc", 0},         {"1e10", INT32_MIN}, {"-1.5", -1},
        {"  12x", 12},        {"1d3", 1000},      {"1D-1", 0},         {"2E+2", 200},
        {"0x10", 0},          {"inf", 0},         {"-infinity", 0},    {"nan", 0},
        {"1e", 1},            {"1e+", 1},         {".5", 0},           {"5.", 5},
        {"99999999999", INT32_MIN},               {"", 0},             {".", 0},
        {"-", 0},             {"+7", 7},          {"\t-3.99", -3},     {"2147483647.9", 2147483647},
        {"2147483648", INT32_MIN},                {"-2147483648.9", INT32_MIN},
        {"-2147483647.5", -2147483647},           {"300ms", 300},      {"1e999", INT32_MIN},
    };
    for (const NumberCase& c : cases) {
        EXPECT_EQ(truncateToInt32(parseNumber(c.text)), c.truncated) << "text: '" << c.text << "'";
    }
}

TEST(NumberArg, OverflowGivesSignedInfinityAndFractionsSurvive) {
    EXPECT_TRUE(std::isinf(parseNumber("1e999")));
    EXPECT_GT(parseNumber("1e999"), 0.0);
    EXPECT_LT(parseNumber("-1d999"), 0.0);
    EXPECT_DOUBLE_EQ(parseNumber("0.25"), 0.25);
    EXPECT_DOUBLE_EQ(parseNumber("2.5d-1"), 0.25);
    // Read as hexadecimal this would be 8.
    EXPECT_EQ(parseNumber("0x1p3"), 0.0);
}

}  // namespace
