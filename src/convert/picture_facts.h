// What `info` says of a file, as a record: its kind and what its header
// says, whether each front-end reads it and if not why, and how to save it
// so that they do. The line and the JSON object are both made from it.
#pragma once

#include <cstdint>
#include <string>

#include "common/pixel_limit.h"
#include "convert/picture_kind.h"

struct PictureFacts {
    PictureKind kind = nullptr;  // null: not a picture (nor a result) it reads
    std::string detail;   // what the header says in words: "uncompressed true-colour (image type 2), 24 bits per pixel"
    std::int64_t width = -1, height = -1;  // -1: not known
    int depth = 0;        // bits a pixel as stored; 0: not known
    std::string compression;  // "uncompressed", "run-length", "bit fields", "deflate", ...; empty: not known
    std::string rowOrder;     // "top first", "bottom first"; empty: not known
    std::string rowNote;      // what the row order means for the results
    std::string notes;        // more, after the size and rows: "with alpha", a QIV's length and alpha
    bool qivtoolReads = false;
    bool qivconvReads = false;
    bool result = false;  // a QIV: looked at, not read as a picture (`qivtoolReads`: it is whole)
    std::string reason;   // why qivtool does not read it, else why qivconv does not; empty when both do
    std::string advice;   // how to save it so that they do
    std::string nameNote;  // its name says another kind than its content
};

// Opens the file at `path`, decides its kind and describes it; a picture
// beyond `limit` is not read, as convert would not read it.
PictureFacts describePicture(const std::string& path, const PixelLimit& limit);

// Whether the file is fine: a picture qivtool reads, or a whole result.
inline bool factsAreFine(const PictureFacts& facts) { return facts.qivtoolReads; }

// The facts in words, as `info` prints them after the path:
// "TGA, uncompressed true-colour (image type 2), 24 bits per pixel, 1 x 1,
// rows stored bottom first; read by qivconv and qivtool". Every failure
// says "not read: " and the reason.
std::string factsText(const PictureFacts& facts);

// For a kind's describer: whether each front-end reads the file, `why`
// being qivtool's reason where it does not, else qivconv's, and `advice`
// how to save it so that qivtool does (a reason that says how to save it
// already takes none).
void settleFacts(PictureFacts& facts, bool qivtoolReads, bool qivconvReads, const std::string& why, const char* advice);
