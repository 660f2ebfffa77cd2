// The table of the kinds of file the tools know: the rows of the kinds'
// own units (convert/kinds/, listed in the build's list of kinds), in the
// order the build lists them. Every decision about kinds (what a file is,
// which names a walk takes, which mask wins) comes from this table, and so
// does every list of kinds in the tools' help, messages and `info`; a test
// holds the documents' lists against it.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "convert/picture_kind.h"

// Every kind, in the order the texts list them; a picture ending's rank as
// a mask's is its place in this order.
std::span<const PictureKind> pictureKinds();

const char* pictureKindName(PictureKind kind);  // "TGA", ...; "unknown" for none

// By the name's ending, any case.
PictureKind pictureKindByName(const std::string& path);
// By --type's keyword, or the name a record keeps ("TGA"); null when none.
PictureKind pictureKindByKeyword(const std::string& keyword);
PictureKind pictureKindByNameText(const std::string& name);

// Whether a walk for pictures takes a file of this name (a picture's
// ending, any case); and a walk for `info`, which takes results too.
bool isPictureName(const std::string& name);
bool isKnownName(const std::string& name);
// Whether the name is a result's (of a kind that is no picture).
bool isResultName(const std::string& name);

// Where a mask has several picture endings (hero_a.tga, hero_a.png): the
// lower rank is taken. Unknown endings rank last.
int maskEndingRank(const std::string& ending);

// The kinds' names, joined: "TGA, BMP or PNG" (pictures), "TGA, BMP, PNG or
// QIV" (all); and the picture endings: ".tga, .bmp, .dib or .png".
std::string kindNamesText(bool picturesOnly, const char* last = "or");
// The pictures' kinds whose colour bytes come red first (or blue first):
// "BMP"; "TGA and PNG".
std::string kindNamesByOrder(bool redFirst, const char* last = "and");
std::string pictureEndingsText(const char* last = "or");
// The --type keywords.
std::vector<std::string> pictureKeywords();
