// Pictures named by path alone, for the pipeline front-end: what kind of
// file a path is, decided in one place from the table of kinds, and loading
// it.
#pragma once

#include <string>

#include "common/pixel_limit.h"
#include "common/source_image.h"
#include "convert/picture_kind.h"

struct ByteSource;

// What a file is. Its first bytes decide where they are unambiguous (a
// signature, or a TGA header whose fields agree with each other and the
// file's length); else its name's ending, where the first bytes say nothing
// against it (a damaged signature, a header cut short). A file no kind
// accepts is none (null), and `whyNot` says why.
struct KindDecision {
    PictureKind kind = nullptr;
    // Set when the name's ending says another kind than the content:
    // "its name says TGA; read as a BMP by its content".
    std::string note;
    std::string whyNot;  // with Unknown: why it is no picture of the kinds
};
KindDecision decidePictureKind(const ByteSource& file, const std::string& path);
KindDecision decidePictureKind(const std::string& path);

// Opens the picture at `path` once, decides its kind from the open file
// (as decidePictureKind does, unless `forced` is one) and loads it from
// the same file with its kind's reader, everything qivtool reads of it. On
// failure `why` says why. A picture beyond `limit` is refused at its header.
bool loadAnyPicture(const std::string& path, PictureKind forced, SourceImage& image, KindDecision& decision,
                    std::string* why, const PixelLimit& limit = {});
