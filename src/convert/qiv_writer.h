// Writing the QIV file from a loaded picture and an optional mask.
#pragma once

#include <cstdint>
#include <string>

#include "common/report.h"
#include "common/source_image.h"
#include "platform/output_file.h"

enum class QivWrite { Written, MagicOnly, CannotCreate, CannotWrite };

// Writes `picture` (and `mask`, which may be null and otherwise has the
// picture's size) to `path`. Only compress method 0 writes pixels; any
// other leaves a file holding the magic alone. On failure `why`, where
// given, says why in words.
QivWrite writeQiv(const SourceImage& picture, const SourceImage* mask, std::int32_t compressMethod, const char* path,
                  std::string* why = nullptr);

// Writes all of it into `file`, but leaves the commit to the caller (who
// may commit many files at once): Written or MagicOnly means it is ready.
QivWrite writeQivUncommitted(const SourceImage& picture, const SourceImage* mask, std::int32_t compressMethod,
                             const char* path, OutputFile& file, std::string* why = nullptr);

// The same with the report's lines around it ("| Convert...", the size,
// and a failure's line). Returns true when the file was written completely.
bool writeQivFile(const SourceImage& picture, const SourceImage* mask, std::int32_t compressMethod,
                  const char* path, Report& report, std::string* why = nullptr);
