// Pictures named by path alone, for the pipeline front-end: what kind of
// file a path is (by its name, else by its content) and loading it.
#pragma once

#include <string>

#include "common/source_image.h"

enum class PictureKind { Unknown, Tga, Bmp, Qiv };

// By the name's ending, any case: .tga, .bmp or .dib, .qiv.
PictureKind pictureKindByName(const std::string& path);

// By the first bytes: "QIV", "BM" or a DIB header size of 12 or 40, a
// header that a TGA picture could have. Unknown for anything else, and
// for a file that cannot be read.
PictureKind pictureKindByContent(const std::string& path);

const char* pictureKindName(PictureKind kind);  // "TGA", "BMP", "QIV", "unknown"

// Loads a TGA (run-length encoded ones too) or BMP picture. On failure
// `why` says why; for a BMP, `message` gets the reader's message for the
// user (see loadDibImage).
bool loadPicture(PictureKind kind, const char* path, SourceImage& image, std::string* why,
                 std::string* message = nullptr);
