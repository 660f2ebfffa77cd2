// Loading the picture and the mask by type keyword, the size check, and
// handing qualifying sources to the QIV writer.
#pragma once

#include <string_view>

#include "common/conversion_request.h"
#include "common/report.h"
#include "common/source_image.h"

// Loads one source by its type keyword into `image`, reporting with
// `prefix` ("| Image: " or "| Mask: "); a file that does not load is also
// named, with the reason, on the report's error stream.
void loadSource(const char* type, const char* path, std::string_view prefix, SourceImage& image,
                Report& report);

// Loads picture and mask, checks them and writes the QIV file when they
// qualify. Returns whether the file was written completely.
bool loadAndConvert(const ConversionRequest& request, Report& report);
