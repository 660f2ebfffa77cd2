// The eight positional arguments and how they are decoded.
#pragma once

#include <cstdint>

struct ConversionRequest {
    bool pauseAtEnd = false;
    std::int32_t compressMethod = 0;
    const char* compressText = "";  // argument as typed, for the echo
    const char* resultPath = "";
    const char* imageType = "";
    const char* imagePath = "";
    const char* maskType = "";
    const char* maskPath = "";
    std::int32_t beepDuration = 0;
};

constexpr int kArgumentCount = 8;

// Replaces every '*' by a space, in place.
void decodeSpaces(char* text);

// Drops the leading character of a source path argument (none for an empty
// one) and decodes its spaces, in place. Returns the decoded path.
char* decodeSourcePath(char* argument);
