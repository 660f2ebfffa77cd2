#include "qivconv/number_arg.h"

#include <cstdlib>
#include <string>

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

double parseNumber(const char* text) {
    const char* p = text;
    while (isBlank(*p)) ++p;

    // Copy the accepted characters into a clean text that holds nothing but
    // a decimal number, so that the library conversion never sees the forms
    // it would accept beyond ours (hexadecimal, "inf", "nan").
    std::string clean;
    if (*p == '+' || *p == '-') clean += *p++;
    std::size_t digits = 0;
    while (isDigit(*p)) {
        clean += *p++;
        ++digits;
    }
    if (*p == '.') {
        clean += *p++;
        while (isDigit(*p)) {
            clean += *p++;
            ++digits;
        }
    }
    if (digits == 0) return 0.0;

    if (*p == 'e' || *p == 'E' || *p == 'd' || *p == 'D') {
        const char* q = p + 1;
        std::string exponent = "e";
        if (*q == '+' || *q == '-') exponent += *q++;
        if (isDigit(*q)) {
            while (isDigit(*q)) exponent += *q++;
            clean += exponent;
        }
    }
    return std::strtod(clean.c_str(), nullptr);
}

std::int32_t truncateToInt32(double value) {
    // The comparisons are false for NaN as well.
    if (value > -2147483649.0 && value < 2147483648.0) return static_cast<std::int32_t>(value);
    return INT32_MIN;
}
