/*
 * Writes a report piece by piece to its stream, numbers in decimal; the load line is built from
 * these same pieces.
 */
#include "app/report.h"

#include <cinttypes>

void reportText(Report& report, std::string_view text) {
    // The length is passed along because a string_view need not end in a zero byte.
    std::fwrite(text.data(), 1, text.size(), report.out);
}

void reportNumber(Report& report, std::int64_t value) {
    std::fprintf(report.out, "%" PRId64, value);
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
