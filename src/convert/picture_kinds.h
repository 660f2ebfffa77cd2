// The kinds of file the tools know, in one table: each kind's name, its
// --type keyword, its name endings (and their rank where a mask has
// several), how its first bytes are told, its reader, how `info` describes
// it, and whether a walk for pictures takes it. Every decision about kinds
// (what a file is, which names a walk takes, which mask wins) comes from
// this table, and so do the lists of kinds in the tools' help, messages
// and `info`; the build lists, the CMake module, the documents and some
// tests still name the kinds on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/pixel_limit.h"

struct ByteSource;
struct SourceImage;
struct PictureFacts;

enum class PictureKind { Unknown, Tga, Bmp, Qiv, Png };

// What a file's first bytes say of a kind: Yes, unambiguously; IfNamed,
// nothing against it (a signature damaged, or a header whose file is cut
// short), so that a name of the kind decides; No.
enum class ContentMatch { No, IfNamed, Yes };

// How many leading bytes the content checks look at.
constexpr std::size_t kKindHeadBytes = 32;

struct PictureKindRow {
    PictureKind kind;
    const char* name;     // "TGA"
    const char* keyword;  // --type's word; null for a kind that is no picture
    const char* endings[3];  // lower case, the first ending the usual one; null-ended
    // How the first bytes are told. Kinds with a signature are asked before
    // those without. `whyNot` says why a file is not of the kind, where that
    // says more than "not a picture".
    ContentMatch (*content)(const std::uint8_t* head, std::size_t size, std::uint64_t fileSize, std::string* whyNot);
    bool signature;  // its first bytes are a signature no other kind begins with
    // Reads the picture the file holds (null: no picture, such as a result);
    // a picture beyond `limit` is refused at its header.
    bool (*read)(std::unique_ptr<ByteSource> file, SourceImage& image, std::string* why, const PixelLimit& limit);
    // What `info` says of a file of the kind.
    void (*describe)(const std::string& path, ByteSource& file, const PixelLimit& limit, PictureFacts& facts);
};

// Every kind, in the order the texts list them; a picture ending's rank as
// a mask's is its place in this order.
std::span<const PictureKindRow> pictureKinds();

// The row of `kind`; null for Unknown.
const PictureKindRow* pictureKindRow(PictureKind kind);

const char* pictureKindName(PictureKind kind);  // "TGA", ...; "unknown"

// By the name's ending, any case.
PictureKind pictureKindByName(const std::string& path);
// By --type's keyword, or the name a record keeps ("TGA"); Unknown when none.
PictureKind pictureKindByKeyword(const std::string& keyword);
PictureKind pictureKindByNameText(const std::string& name);

// Whether a walk for pictures takes a file of this name (a picture's
// ending, any case); and a walk for `info`, which takes results too.
bool isPictureName(const std::string& name);
bool isKnownName(const std::string& name);

// Where a mask has several picture endings (hero_a.tga, hero_a.png): the
// lower rank is taken. Unknown endings rank last.
int maskEndingRank(const std::string& ending);

// The kinds' names, joined: "TGA, BMP or PNG" (pictures), "TGA, BMP, PNG or
// QIV" (all); and the picture endings: ".tga, .bmp, .dib or .png".
std::string kindNamesText(bool picturesOnly, const char* last = "or");
std::string pictureEndingsText(const char* last = "or");
// The --type keywords.
std::vector<std::string> pictureKeywords();
