/*
 * Decides what kind of file a path holds and loads it as a SourceImage. decideKind does the
 * deciding for both decidePictureKind forms and for loadAnyPicture, weighing the content checks of
 * the kinds table against the name's ending. loadAnyPicture then moves the source it has already
 * opened into the reader of the chosen row, so deciding and loading see the same open file.
 * loadPicture skips the decision and loads a TGA or BMP by path, limited to the Plain forms. A
 * decoded BMP passes through takeDibImage to become a SourceImage.
 */
#include "convert/picture_file.h"

#include <algorithm>
#include <memory>

#include "platform/byte_source.h"
#include "readers/bmp_reader.h"
#include "readers/tga_reader.h"

namespace {

// Why a file that no kind accepts, or one of a kind that is no picture, is
// not read.
std::string notAPicture(const KindDecision& decision) {
    // A kind with a name got here because it has no reader: a QIV gives "a QIV file, not a
    // picture".
    if (decision.kind != PictureKind::Unknown)
        return std::string("a ") + pictureKindName(decision.kind) + " file, not a picture";
    if (!decision.whyNot.empty()) return decision.whyNot;
    return "not a picture it reads: neither its content nor its name says " + kindNamesText(false, "or");
}

// A null `file` stands for one that could not be opened; a failed read is treated the same way,
// and the name then decides.
KindDecision decideKind(const ByteSource* file, const std::string& path) {
    KindDecision decision;
    const PictureKind byName = pictureKindByName(path);
    std::uint8_t head[kKindHeadBytes] = {};
    std::size_t size = 0;
    if (file) {
        // A 10-byte file gives size 10 and leaves the rest of `head` zero. The checks get `size`
        // so that they need not take those zeros for content.
        size = static_cast<std::size_t>(std::min<std::uint64_t>(file->size, sizeof head));
        if (!readBytes(*file, 0, size, head)) file = nullptr;
    }
    if (!file) {
        decision.kind = byName;  // nothing read: the name is all there is
        return decision;
    }
    // Kinds with a signature first, then the others; the name's kind where
    // its bytes say nothing against it.
    PictureKind byContent = PictureKind::Unknown;
    std::string nameWhyNot;
    // Two passes over the table, signatures first; after the first Yes the remaining rows are
    // skipped. A file named .tga that holds a BMP is settled in the first pass, so the TGA check
    // is not asked at all and the note reports the mismatch.
    for (const bool signature : {true, false}) {
        for (const PictureKindRow& row : pictureKinds()) {
            if (row.signature != signature || byContent != PictureKind::Unknown) continue;
            std::string whyNot;
            const ContentMatch match = row.content(head, size, file->size, &whyNot);
            if (match == ContentMatch::Yes) byContent = row.kind;
            if (row.kind == byName) {
                // A name alone is enough when its kind's check has no objection. This is
                // provisional: a Yes from another kind replaces it below.
                if (match == ContentMatch::IfNamed) decision.kind = byName;
                nameWhyNot = whyNot;
            }
        }
    }
    if (byContent != PictureKind::Unknown) {
        decision.kind = byContent;
        if (byName != PictureKind::Unknown && byName != byContent)
            decision.note = std::string("its name says ") + pictureKindName(byName) + "; read as a " +
                            pictureKindName(byContent) + " by its content";
    } else if (decision.kind == PictureKind::Unknown) {
        // Reached when no content matched and the name's kind, if there is one, answered No;
        // nameWhyNot then holds that check's explanation.
        decision.whyNot = byName == PictureKind::Unknown
                              ? "not a picture it reads: neither its content nor its name says " +
                                    kindNamesText(false, "or")
                              : std::string("not a picture it reads: its name says ") + pictureKindName(byName) +
                                    ", but its first bytes are not a " + pictureKindName(byName) + "'s: " + nameWhyNot;
    }
    return decision;
}

}  // namespace

KindDecision decidePictureKind(const ByteSource& file, const std::string& path) { return decideKind(&file, path); }

KindDecision decidePictureKind(const std::string& path) {
    ByteSource file;
    return decideKind(openByteSource(file, path.c_str()) ? &file : nullptr, path);
}

bool loadAnyPicture(const std::string& path, PictureKind forced, SourceImage& image, KindDecision& decision,
                    std::string* why, const PixelLimit& limit) {
    auto file = std::make_unique<ByteSource>();
    std::string reason;
    const bool opened = openByteSource(*file, path.c_str(), &reason);
    // The decision is filled in before the test for a failed opening, so the caller learns the
    // kind even then, judged by the name. A forced kind leaves `note` and `whyNot` as they were
    // passed in.
    if (forced != PictureKind::Unknown)
        decision.kind = forced;
    else
        decision = decideKind(opened ? file.get() : nullptr, path);
    if (!opened) {
        if (why) *why = "cannot be read: " + reason;
        return false;
    }
    const PictureKindRow* row = pictureKindRow(decision.kind);
    // Unknown has no row, and the QIV row has no reader; both must be caught before the call
    // through `read`.
    if (!row || !row->read) {
        if (why) *why = notAPicture(decision);
        return false;
    }
    return row->read(std::move(file), image, why, limit);
}

bool loadPicture(PictureKind kind, const char* path, SourceImage& image, std::string* why, std::string* message) {
    if (kind == PictureKind::Tga) return loadTga(path, image, why, TgaKinds::Plain);
    if (kind != PictureKind::Bmp) {
        if (why) *why = notAPicture(KindDecision{kind, {}, {}});
        return false;
    }
    DibImage dib;
    // On failure `image` is left as it was, since it is filled only after a complete load.
    if (!loadDibImage(path, dib, why, message, DibHeaders::Plain)) return false;
    takeDibImage(dib, image);
    return true;
}

// The rows are moved out, so `dib` can no longer supply pixels afterwards; its size, format and
// file identity remain.
void takeDibImage(DibImage& dib, SourceImage& image) {
    image.width = dib.width;
    image.height = dib.height;
    image.format = dib.format;
    image.rows = std::move(dib.rows);
    image.file = dib.file;
    image.redFirst = true;
}
