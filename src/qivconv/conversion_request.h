// What one run is asked to do, decoded from the command line.
#pragma once

#include <cstdint>

struct ConversionRequest {
    std::int32_t compressMethod = 0;
    const char* compressText = "";  // argument as typed, for the echo
    const char* resultPath = "";
    const char* imageType = "";
    const char* imagePath = "";
    const char* maskType = "";
    const char* maskPath = "";
};
