/*
 * Builds the table of kinds from the build's list and answers lookups and texts by walking it from
 * the front. The list is included twice, first to declare each row, then to collect the rows'
 * addresses, so both follow one order. That order decides which kind wins a shared ending, how
 * mask endings rank and how the texts read. A kind counts as a picture where its row has a reader.
 */
#include "convert/picture_kinds.h"

#include <algorithm>
#include <cctype>

// The build's list of kinds, one QIVCONV_KIND(id) a kind, in its order:
// each kind's unit defines `<id>PictureKind`.
#define QIVCONV_KIND(id) extern const PictureKindRow id##PictureKind;
#include "picture_kind_list.inc"
#undef QIVCONV_KIND

namespace {

const PictureKind kKinds[] = {
#define QIVCONV_KIND(id) &id##PictureKind,
#include "picture_kind_list.inc"
#undef QIVCONV_KIND
};

// The cast to unsigned char matters: tolower is undefined for negative values, which bytes beyond
// ASCII can be in a plain char.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Gives the ending with its dot: "a/Hero.old.TGA" gives ".tga". A dot before the last slash
// belongs to a folder, so "shots.old/hero" has no ending. Both slash styles count.
std::string lowerEnding(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.find_last_of("/\\");
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return lowered(path.substr(dot));
}

// "A, B or C" of the texts `parts`.
std::string joined(const std::vector<std::string>& parts, const char* last) {
    std::string text;
    // The first part is tested before the last, so a single part stands alone: "A", "A or B", "A,
    // B or C".
    for (std::size_t i = 0; i < parts.size(); ++i)
        text += (i == 0 ? "" : i + 1 == parts.size() ? std::string(" ") + last + " " : ", ") + parts[i];
    return text;
}

}  // namespace

std::span<const PictureKind> pictureKinds() { return kKinds; }

const char* pictureKindName(PictureKind kind) { return kind ? kind->name : "unknown"; }

// Only the name is looked at, never the file. The rows' endings must be lower case with their dot,
// since just the path's side is lowered here.
PictureKind pictureKindByName(const std::string& path) {
    const std::string ending = lowerEnding(path);
    if (ending.empty()) return nullptr;
    for (const PictureKind kind : kKinds)
        for (const char* const* e = kind->endings; *e; ++e)
            if (ending == *e) return kind;
    return nullptr;
}

// Matches case exactly. Kinds without a keyword are skipped first, as a string must not be
// compared with a null pointer.
PictureKind pictureKindByKeyword(const std::string& keyword) {
    for (const PictureKind kind : kKinds)
        if (kind->keyword && keyword == kind->keyword) return kind;
    return nullptr;
}

PictureKind pictureKindByNameText(const std::string& name) {
    for (const PictureKind kind : kKinds)
        if (name == kind->name) return kind;
    return nullptr;
}

bool isPictureName(const std::string& name) {
    const PictureKind kind = pictureKindByName(name);
    return kind && kind->read;
}

bool isKnownName(const std::string& name) { return pictureKindByName(name) != nullptr; }

// Not the opposite of isPictureName: a name with an unknown ending is neither.
bool isResultName(const std::string& name) {
    const PictureKind kind = pictureKindByName(name);
    return kind && !kind->read;
}

// The rank runs on across kinds: with .tga in the first row and .bmp, .dib in the second, ".DIB"
// gives 2. Endings of kinds without a reader use up ranks but never match, so they get the total,
// as unknown endings do. The ending must come with its dot.
int maskEndingRank(const std::string& ending) {
    const std::string lower = lowered(ending);
    int rank = 0;
    for (const PictureKind kind : kKinds)
        for (const char* const* e = kind->endings; *e; ++e, ++rank)
            if (kind->read && lower == *e) return rank;
    return rank;
}

std::string kindNamesText(bool picturesOnly, const char* last) {
    std::vector<std::string> names;
    for (const PictureKind kind : kKinds)
        if (!picturesOnly || kind->read) names.push_back(kind->name);
    return joined(names, last);
}

std::string kindNamesByOrder(bool redFirst, const char* last) {
    std::vector<std::string> names;
    for (const PictureKind kind : kKinds)
        if (kind->read && kind->redFirst == redFirst) names.push_back(kind->name);
    return joined(names, last);
}

// The reader is tested in the inner loop's condition, so a kind that is no picture adds none of
// its endings.
std::string pictureEndingsText(const char* last) {
    std::vector<std::string> endings;
    for (const PictureKind kind : kKinds)
        for (const char* const* e = kind->endings; kind->read && *e; ++e) endings.push_back(*e);
    return joined(endings, last);
}

std::vector<std::string> pictureKeywords() {
    std::vector<std::string> keywords;
    for (const PictureKind kind : kKinds)
        if (kind->keyword) keywords.push_back(kind->keyword);
    return keywords;
}
