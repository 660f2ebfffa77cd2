/*
 * Numbers and whole lines are built from pieces that all pass through reportText, so they share
 * one conversion and one output stream. Text may stay in the stream's buffer until reportFlush.
 */
#include "qivconv/report.h"

#include <cinttypes>
#include <cstdio>

#include "platform/console.h"

void reportText(Report& report, std::string_view text) { writeCodePageText(report.out, text); }

void reportNumber(Report& report, std::int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters and a null, so 24 are enough.
    char digits[24];
    const int length = std::snprintf(digits, sizeof digits, "%" PRId64, value);
    reportText(report, std::string_view(digits, length > 0 ? static_cast<std::size_t>(length) : 0));
}

void reportLoaded(Report& report, std::string_view prefix, std::int32_t width,
                  std::int32_t height, std::int32_t format) {
    reportText(report, prefix);
    reportText(report, "Load Successful. Width: ");
    reportNumber(report, width);
    reportText(report, "; Height: ");
    reportNumber(report, height);
    reportText(report, "; Format: ");
    reportNumber(report, format);
    reportText(report, "\n");
}

void reportFlush(Report& report) { std::fflush(report.out); }
