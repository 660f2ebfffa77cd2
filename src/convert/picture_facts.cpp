/*
 * Gathers the facts about one file and puts them into words. describePicture opens the file, has
 * its kind decided and passes the record to that kind's describer, which may settle the outcome
 * through settleFacts. factsText only reads the finished record. A failure on the way leaves
 * qivtoolReads false and gives a reason, the pair that factsText prints as "not read".
 */
#include "convert/picture_facts.h"

#include "convert/picture_file.h"
#include "platform/byte_source.h"

void settleFacts(PictureFacts& facts, bool qivtoolReads, bool qivconvReads, const std::string& why, const char* advice) {
    facts.qivtoolReads = qivtoolReads;
    facts.qivconvReads = qivtoolReads && qivconvReads;
    // Leaves before the reason is stored, so it stays empty when both read the file, whatever
    // `why` holds.
    if (facts.qivtoolReads && facts.qivconvReads) return;
    facts.reason = why;
    if (!qivtoolReads && advice && why.find("save it") == std::string::npos) facts.advice = advice;
}

PictureFacts describePicture(const std::string& path, const PixelLimit& limit) {
    PictureFacts facts;
    ByteSource file;
    std::string why;
    if (!openByteSource(file, path.c_str(), &why)) {
        facts.reason = "cannot be opened: " + why;
        return facts;
    }
    const KindDecision decision = decidePictureKind(file, path);
    facts.kind = decision.kind;
    facts.nameNote = decision.note;
    if (!decision.kind) {
        facts.reason = decision.whyNot;
        return facts;
    }
    decision.kind->describe(path, file, limit, facts);
    return facts;
}

std::string factsText(const PictureFacts& facts) {
    std::string text;
    if (facts.kind) {
        text = facts.kind->name;
        if (!facts.detail.empty()) text += ", " + facts.detail;
        if (facts.width >= 0 && facts.height >= 0)
            text += ", " + std::to_string(facts.width) + " x " + std::to_string(facts.height);
        if (!facts.rowOrder.empty() && !facts.kind->rowsAlwaysTopFirst)
            text += ", rows stored " + facts.rowOrder + (facts.rowNote.empty() ? "" : " (" + facts.rowNote + ")");
        if (!facts.notes.empty()) text += ", " + facts.notes;
        // The branch for a whole result cuts these two characters off again, so its length there
        // must match this separator.
        text += "; ";
    }
    if (!facts.qivtoolReads)
        text += "not read: " + facts.reason + (facts.advice.empty() ? "" : "; " + facts.advice);
    else if (facts.result)
        text.resize(text.size() - 2);  // a whole result: nothing more to say
    else if (facts.qivconvReads)
        text += "read by qivconv and qivtool";
    else
        text += "read by qivtool; qivconv does not read it: " + facts.reason;
    // Added after each outcome, so a misleading name is mentioned for unread files too.
    if (!facts.nameNote.empty()) text += " (" + facts.nameNote + ")";
    return text;
}
