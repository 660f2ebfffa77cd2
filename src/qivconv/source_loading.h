// Loading the picture and the mask by type keyword, the size check, and
// handing qualifying sources to the QIV writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qivconv/conversion_request.h"
#include "qivconv/report.h"
#include "common/source_image.h"

// Loads one source by its type keyword into `image`, reporting with
// `prefix` ("| Image: " or "| Mask: "); a file that does not load is also
// named, with the reason, on the report's error stream.
void loadSource(const char* type, const char* path, std::string_view prefix, SourceImage& image,
                Report& report);

// Writes the QIV file with the report's lines around it ("| Convert...",
// the size, and a failure's line). Compress method 0 alone writes pixels:
// any other leaves a file holding the magic alone, and the run does not
// count as converted. Returns true when the file was written completely;
// `why` says why it was not.
bool writeQivFile(const SourceImage& picture, const SourceImage* mask, std::int32_t compressMethod,
                  const char* path, Report& report, std::string* why = nullptr);

// Loads picture and mask, checks them and writes the QIV file when they
// qualify. Returns whether the file was written completely.
bool loadAndConvert(const ConversionRequest& request, Report& report);
