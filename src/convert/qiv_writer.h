// Writing the QIV file from a loaded picture and an optional mask.
#pragma once

#include <cstdint>
#include <string>

#include "common/source_image.h"
#include "platform/output_file.h"

enum class QivWrite { Written, CannotCreate, CannotWrite };

// Writes `picture` (and `mask`, which may be null and otherwise has the
// picture's size) to `path`, and commits it. On failure `why`, where
// given, says why in words.
QivWrite writeQiv(const SourceImage& picture, const SourceImage* mask, const char* path, std::string* why = nullptr);

// Creates the result file for `picture` at `path`, never over the picture
// or the mask (or the report's streams): Written means it is open.
QivWrite createQivFile(const SourceImage& picture, const SourceImage* mask, const char* path, OutputFile& file,
                       std::string* why = nullptr);

// Writes all of it into `file`, but leaves the commit to the caller (who
// may commit many files at once, see OutputGroup): Written means it is ready.
QivWrite writeQivUncommitted(const SourceImage& picture, const SourceImage* mask, const char* path, OutputFile& file,
                             std::string* why = nullptr);
