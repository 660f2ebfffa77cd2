// Pictures named by path alone, for the pipeline front-end: what kind of
// file a path is, decided in one place, and loading it.
#pragma once

#include <string>

#include "common/pixel_limit.h"
#include "common/source_image.h"

enum class PictureKind { Unknown, Tga, Bmp, Qiv, Png };

// By the name's ending, any case: .tga, .bmp or .dib, .qiv, .png.
PictureKind pictureKindByName(const std::string& path);

// What a file is. Its first bytes decide where they are unambiguous: a
// PNG's signature, a QIV's magic, "BM" followed by a DIB header of a known
// size (or a bare DIB header of a known size), else a header a TGA picture
// could have. Where the bytes say nothing (a short or damaged file, one
// that cannot be read), the name's ending decides.
struct KindDecision {
    PictureKind kind = PictureKind::Unknown;
    // Set when the name's ending says another kind than the content:
    // "its name says TGA; read as a BMP by its content".
    std::string note;
};
KindDecision decidePictureKind(const std::string& path);

// Opens the picture at `path` once, decides its kind from the open file
// (as decidePictureKind does, unless `forced` names one) and loads it from
// the same file, with every kind qivtool reads (run-length, colour-mapped
// and 15/16-bit TGAs, BMPs with 108- and 124-byte headers, PNGs). On
// failure `why` says why. A picture beyond `limit` is refused at its header.
bool loadAnyPicture(const std::string& path, PictureKind forced, SourceImage& image, KindDecision& decision,
                    std::string* why, const PixelLimit& limit = {});

const char* pictureKindName(PictureKind kind);  // "TGA", "BMP", "QIV", "PNG", "unknown"

// Loads a TGA or BMP picture of the kinds the eight-argument tool reads. On
// failure `why` says why; for a BMP, `message` gets the reader's message
// for the user (see loadDibImage).
bool loadPicture(PictureKind kind, const char* path, SourceImage& image, std::string* why,
                 std::string* message = nullptr);
