/*
 * Keeps the table of file kinds and answers the questions put to it. Each row joins a content
 * check, a reader and a describer to the kind's name, keyword and endings; the small functions
 * above the table adapt the readers to one common signature. The lookups walk the rows in order
 * and return at the first match, so the order of the table also sets the order of the lists and
 * the ranks. The table is constant, so the lookups share no changing state.
 */
#include "convert/picture_kinds.h"

#include <algorithm>
#include <cctype>

#include "common/little_endian.h"
#include "convert/picture_facts.h"
#include "convert/picture_file.h"
#include "platform/byte_source.h"
#include "readers/bmp_reader.h"
#include "readers/png_reader.h"
#include "readers/tga_header.h"
#include "readers/tga_reader.h"

namespace {

// The first bytes of each kind.

ContentMatch pngContent(const std::uint8_t* head, std::size_t size, std::uint64_t, std::string*) {
    static const std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // A short or damaged signature is not a No: a file named .png still goes to the PNG reader,
    // which can say what is wrong with it.
    return size >= 8 && std::equal(kPngSignature, kPngSignature + 8, head) ? ContentMatch::Yes : ContentMatch::IfNamed;
}

ContentMatch qivContent(const std::uint8_t* head, std::size_t size, std::uint64_t, std::string*) {
    return size >= 3 && head[0] == 'Q' && head[1] == 'I' && head[2] == 'V' ? ContentMatch::Yes : ContentMatch::IfNamed;
}

// The sizes a DIB header has in the files that exist.
bool isDibHeaderSize(std::uint32_t size) {
    return size == 12 || size == 16 || size == 40 || size == 52 || size == 56 || size == 64 || size == 108 ||
           size == 124;
}

ContentMatch bmpContent(const std::uint8_t* head, std::size_t size, std::uint64_t, std::string*) {
    // A BMP file header takes 14 bytes and the DIB header's own size follows in the next four,
    // hence the 18. The letters BM alone would be weak proof; a plausible size, such as 40, has to
    // come with them.
    if (size >= 18 && head[0] == 'B' && head[1] == 'M' && isDibHeaderSize(readLe32(head + 14))) return ContentMatch::Yes;
    // A bare DIB header. A TGA cannot start so: its image type (the third
    // byte) would be 0.
    if (size >= 4 && isDibHeaderSize(readLe32(head))) return ContentMatch::Yes;
    return ContentMatch::IfNamed;
}

// A TGA has no signature: its header's fields must agree with each other
// and with the file's length. A file shorter than the header, or one cut
// short, is a TGA when its name says so (its reader then says what is
// missing).
ContentMatch tgaContent(const std::uint8_t* head, std::size_t size, std::uint64_t fileSize, std::string* whyNot) {
    TgaHeader header;
    if (!parseTgaHeader(head, size, header)) return ContentMatch::IfNamed;
    // Short means the header makes sense but the file ends too early, which a .tga name may still
    // outweigh. With No, the text left in `whyNot` is what decideKind quotes for a file of that
    // name.
    switch (tgaHeaderAgrees(header, fileSize, whyNot)) {
        case TgaAgreement::Whole: return ContentMatch::Yes;
        case TgaAgreement::Short: return ContentMatch::IfNamed;
        case TgaAgreement::No: break;
    }
    return ContentMatch::No;
}

// Each kind's reader, with what qivtool reads of it.

bool readTgaPicture(std::unique_ptr<ByteSource> file, SourceImage& image, std::string* why, const PixelLimit& limit) {
    return readTga(std::move(file), image, why, TgaKinds::All, limit);
}

bool readBmpPicture(std::unique_ptr<ByteSource> file, SourceImage& image, std::string* why, const PixelLimit& limit) {
    DibImage dib;
    // Taken before decodeDib, which gets the owning pointer by reference and so may take the
    // source out of it.
    dib.file = file->identity;
    if (decodeDib(file, dib, why, DibHeaders::All, limit) != DibStatus::Ok) return false;
    takeDibImage(dib, image);
    return true;
}

bool readPngPicture(std::unique_ptr<ByteSource> file, SourceImage& image, std::string* why, const PixelLimit& limit) {
    return readPng(std::move(file), image, why, limit);
}

// Ranks follow the table's order; kinds with signatures are told first.
const PictureKindRow kKinds[] = {
    {PictureKind::Tga, "TGA", "tga", {".tga", nullptr}, tgaContent, false, readTgaPicture, describeTgaFile},
    {PictureKind::Bmp, "BMP", "bmp", {".bmp", ".dib", nullptr}, bmpContent, true, readBmpPicture, describeBmpFile},
    {PictureKind::Png, "PNG", "png", {".png", nullptr}, pngContent, true, readPngPicture, describePngFile},
    {PictureKind::Qiv, "QIV", nullptr, {".qiv", nullptr}, qivContent, true, nullptr, describeQivFile},
};

// The last dot counts only after the last slash of either sort. "Hero.TGA" gives ".tga", while
// "shots.v2/hero" gives nothing, because its dot belongs to the folder.
std::string lowerEnding(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.find_last_of("/\\");
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string ending = path.substr(dot);
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char above 127 may be.
    std::transform(ending.begin(), ending.end(), ending.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ending;
}

// "A, B or C" of the texts `parts`.
std::string joined(const std::vector<std::string>& parts, const char* last) {
    // The first part gets no separator, even when it is also the last; so one part stands alone,
    // two give "A or B" and none gives an empty text.
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i)
        text += (i == 0 ? "" : i + 1 == parts.size() ? std::string(" ") + last + " " : ", ") + parts[i];
    return text;
}

}  // namespace

// The span and the pointers from pictureKindRow refer to the static table, so they stay valid
// while the program runs and nobody has to free them.
std::span<const PictureKindRow> pictureKinds() { return kKinds; }

const PictureKindRow* pictureKindRow(PictureKind kind) {
    for (const PictureKindRow& row : kKinds)
        if (row.kind == kind) return &row;
    return nullptr;
}

const char* pictureKindName(PictureKind kind) {
    const PictureKindRow* row = pictureKindRow(kind);
    return row ? row->name : "unknown";
}

PictureKind pictureKindByName(const std::string& path) {
    const std::string ending = lowerEnding(path);
    if (ending.empty()) return PictureKind::Unknown;
    // The endings are stored in lower case with a null after the last, so the inner loop needs no
    // count. A new row has to keep both.
    for (const PictureKindRow& row : kKinds)
        for (const char* const* e = row.endings; *e; ++e)
            if (ending == *e) return row.kind;
    return PictureKind::Unknown;
}

PictureKind pictureKindByKeyword(const std::string& keyword) {
    // The null test must come first, since a std::string cannot be compared with a null pointer,
    // and QIV has no keyword. The comparison respects case.
    for (const PictureKindRow& row : kKinds)
        if (row.keyword && keyword == row.keyword) return row.kind;
    return PictureKind::Unknown;
}

PictureKind pictureKindByNameText(const std::string& name) {
    for (const PictureKindRow& row : kKinds)
        if (name == row.name) return row.kind;
    return PictureKind::Unknown;
}

bool isPictureName(const std::string& name) {
    const PictureKindRow* row = pictureKindRow(pictureKindByName(name));
    // False for a .qiv name: its row exists but has no reader. isKnownName accepts it.
    return row && row->read;
}

bool isKnownName(const std::string& name) { return pictureKindByName(name) != PictureKind::Unknown; }

int maskEndingRank(const std::string& ending) {
    std::string lower = ending;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The rank counts endings, not rows: .tga 0, .bmp 1, .dib 2, .png 3. The .qiv ending is
    // counted as 4 but never returned, as it has no reader, so it ranks 5 like an unknown ending.
    int rank = 0;
    for (const PictureKindRow& row : kKinds)
        for (const char* const* e = row.endings; *e; ++e, ++rank)
            if (row.read && lower == *e) return rank;
    return rank;
}

std::string kindNamesText(bool picturesOnly, const char* last) {
    std::vector<std::string> names;
    for (const PictureKindRow& row : kKinds)
        if (!picturesOnly || row.read) names.push_back(row.name);
    return joined(names, last);
}

std::string pictureEndingsText(const char* last) {
    std::vector<std::string> endings;
    // `row.read` stands in the loop's condition, so a kind without a reader contributes no
    // endings.
    for (const PictureKindRow& row : kKinds)
        for (const char* const* e = row.endings; row.read && *e; ++e) endings.push_back(*e);
    return joined(endings, last);
}

std::vector<std::string> pictureKeywords() {
    std::vector<std::string> keywords;
    for (const PictureKindRow& row : kKinds)
        if (row.keyword) keywords.push_back(row.keyword);
    return keywords;
}
