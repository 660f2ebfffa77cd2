// The console report: every line the tool prints goes through here.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

struct Report {
    std::FILE* out = stdout;
    std::FILE* err = nullptr;  // where failures are named with their reason, if anywhere
    void (*showError)(const char* text) = nullptr;  // the BMP reader's messages, if shown
};

void reportText(Report& report, std::string_view text);
void reportNumber(Report& report, std::int64_t value);
// "<prefix>Load Successful. Width: w; Height: h; Format: f\n"
void reportLoaded(Report& report, std::string_view prefix, std::int32_t width,
                  std::int32_t height, std::int32_t format);
void reportFlush(Report& report);
