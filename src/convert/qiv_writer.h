// Writing the QIV file from a loaded picture and an optional mask.
#pragma once

#include <cstdint>

#include "common/report.h"
#include "common/source_image.h"

// Writes `picture` (and `mask`, which may be null and otherwise has the
// picture's size) to `path`. Only compress method 0 writes pixels; any
// other leaves a file holding the magic alone. Returns true when the file
// was written completely.
bool writeQivFile(const SourceImage& picture, const SourceImage* mask, std::int32_t compressMethod,
                  const char* path, Report& report);
