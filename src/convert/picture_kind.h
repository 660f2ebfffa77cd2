// One kind of file the tools know, as its own unit describes it
// (convert/kinds/<kind>_kind.cpp, beside its reader): its names, how its
// first bytes are told, its reader, how `info` describes it, and what its
// results keep of it. The table of every kind gathers these rows
// (convert/picture_kinds.h); nothing else names a kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/pixel_limit.h"

struct ByteSource;
struct SourceImage;
struct PictureFacts;

// What a file's first bytes say of a kind: Yes, unambiguously; IfNamed,
// nothing against it (a signature damaged, or a header whose file is cut
// short), so that a name of the kind decides; No.
enum class ContentMatch { No, IfNamed, Yes };

// How many leading bytes the content checks look at.
constexpr std::size_t kKindHeadBytes = 32;

struct PictureKindRow {
    const char* name;     // "TGA"; the record keeps it
    const char* keyword;  // --type's word; null for a kind that is no picture
    // Its name endings, lower case, the usual one first, as many as it has;
    // null-ended.
    const char* const* endings;
    // How the first bytes are told. Kinds with a signature are asked before
    // those without. `whyNot` says why a file is not of the kind, where that
    // says more than "not a picture".
    ContentMatch (*content)(const std::uint8_t* head, std::size_t size, std::uint64_t fileSize, std::string* whyNot);
    bool signature;  // its first bytes are a signature no other kind begins with
    // Reads the picture the file holds (null: no picture, such as a result);
    // a picture beyond `limit` is refused at its header.
    bool (*read)(std::unique_ptr<ByteSource> file, SourceImage& image, std::string* why, const PixelLimit& limit);
    // What `info` says of a file of the kind: its describer fills `facts`
    // (whose kind is set already).
    void (*describe)(const std::string& path, ByteSource& file, const PixelLimit& limit, PictureFacts& facts);
    // Its pictures' colour bytes as its reader gives them, and so as a
    // result keeps them unless told otherwise: red first (else blue first).
    bool redFirst;
    // Its files store rows top first always, so that `info` does not say
    // the order (else each file says which it stores).
    bool rowsAlwaysTopFirst;
};

// A kind: its row, or null for none of them.
using PictureKind = const PictureKindRow*;
