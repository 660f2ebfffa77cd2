/*
 * Tells what kind a file is from up to 32 leading bytes and its name's ending, then loads it with
 * that kind's reader. Both decidePictureKind overloads and loadAnyPicture share decideKind, which
 * takes a null source where the file did not open. loadAnyPicture opens the file once: the same
 * ByteSource serves the decision and is then handed to the reader.
 */
#include "convert/picture_file.h"

#include <algorithm>
#include <memory>

#include "convert/picture_kinds.h"
#include "platform/byte_source.h"

namespace {

// Why a file that no kind accepts, or one of a kind that is no picture, is
// not read.
std::string notAPicture(const KindDecision& decision) {
    // The caller comes here only without a reader, so a kind that is set is one that holds no
    // picture.
    if (decision.kind) return std::string("a ") + decision.kind->name + " file, not a picture";
    // Empty where the head could not be read and the name's ending is unknown too; the general
    // text below then serves.
    if (!decision.whyNot.empty()) return decision.whyNot;
    return "not a picture it reads: neither its content nor its name says " + kindNamesText(false, "or");
}

KindDecision decideKind(const ByteSource* file, const std::string& path) {
    KindDecision decision;
    const PictureKind byName = pictureKindByName(path);
    std::uint8_t head[kKindHeadBytes] = {};
    std::size_t size = 0;
    if (file) {
        // The minimum is taken in 64 bits before the cast, so a huge length cannot wrap. A 5-byte
        // file gives 5, an empty one 0.
        size = static_cast<std::size_t>(std::min<std::uint64_t>(file->size, sizeof head));
        if (!readBytes(*file, 0, size, head)) file = nullptr;
    }
    if (!file) {
        decision.kind = byName;  // nothing read: the name is all there is
        return decision;
    }
    // Kinds with a signature first, then the others; the name's kind where
    // its bytes say nothing against it.
    PictureKind byContent = nullptr;
    std::string nameWhyNot;
    // Two passes over the table, so its order need not put signatures first. The first Yes wins
    // and ends the asking.
    for (const bool signature : {true, false}) {
        for (const PictureKind kind : pictureKinds()) {
            if (kind->signature != signature || byContent != nullptr) continue;
            std::string whyNot;
            const ContentMatch match = kind->content(head, size, file->size, &whyNot);
            if (match == ContentMatch::Yes) byContent = kind;
            if (kind == byName) {
                // IfNamed counts for the name's own kind alone, and holds only if no kind answers
                // Yes.
                if (match == ContentMatch::IfNamed) decision.kind = byName;
                nameWhyNot = whyNot;
            }
        }
    }
    // Content overrules the name: BMP bytes in hero.tga are read as a BMP, with a note.
    if (byContent != nullptr) {
        decision.kind = byContent;
        if (byName != nullptr && byName != byContent)
            decision.note = std::string("its name says ") + pictureKindName(byName) + "; read as a " +
                            pictureKindName(byContent) + " by its content";
    } else if (decision.kind == nullptr) {
        decision.whyNot = byName == nullptr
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
    // On the heap because the reader takes ownership of the open source.
    auto file = std::make_unique<ByteSource>();
    std::string reason;
    const bool opened = openByteSource(*file, path.c_str(), &reason);
    // A forced kind skips the content checks and leaves the decision's note and whyNot as the
    // caller passed them.
    if (forced != nullptr)
        decision.kind = forced;
    else
        decision = decideKind(opened ? file.get() : nullptr, path);
    // Tested after the decision, so that the caller still gets the name's kind for a file that
    // cannot be opened.
    if (!opened) {
        if (why) *why = "cannot be read: " + reason;
        return false;
    }
    // Applies to a forced kind as well: one without a reader is refused here, before the call
    // through its pointer.
    if (!decision.kind || !decision.kind->read) {
        if (why) *why = notAPicture(decision);
        return false;
    }
    return decision.kind->read(std::move(file), image, why, limit);
}
