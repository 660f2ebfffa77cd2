/*
 * Tells what picture files are and whether they can be read, a line or a JSON object for each. The
 * arguments become one flat list of entries: files, what the folder walks find, and paths whose
 * outcome is known already. Threads fill in the facts while the calling thread prints in list
 * order, so the output does not depend on which thread ends first. With a mask suffix nothing is
 * printed until the whole list is described, since a mask is judged against its picture.
 */
#include "qivtool/info_command.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/count_text.h"
#include "convert/picture_facts.h"
#include "convert/picture_kinds.h"
#include "platform/folders.h"
#include "platform/native_path.h"
#include "qivtool/console_text.h"
#include "qivtool/convert_plan.h"
#include "common/escaped_text.h"
#include "qivtool/picture_walk.h"

namespace {

// One file to describe, or a path whose line is known already.
struct InfoEntry {
    std::string path;
    // False where the outcome is known before the threads start: describeAll then keeps the facts
    // as they are and does not open the path.
    bool pending = true;  // to be described
    PictureFacts facts;
    std::string passedOver;  // a folder not walked: why (a line, not a problem)
    // Set under describeAll's lock once the facts are in place; the printing thread waits for it.
    bool done = false;
};

InfoEntry knownEntry(const std::string& path, const std::string& reason) {
    InfoEntry entry;
    entry.path = path;
    entry.pending = false;
    entry.facts.reason = reason;
    return entry;
}

// A folder passed over counts as fine, so a link not followed does not turn the exit status to 1.
bool isFine(const InfoEntry& entry) { return !entry.passedOver.empty() || factsAreFine(entry.facts); }

// Below zero means not known; 0 is printed as a number.
std::string numberOrNull(std::int64_t value) { return value < 0 ? "null" : std::to_string(value); }
std::string textOrNull(const std::string& text) { return text.empty() ? "null" : jsonString(text); }

// The entry's line, or its JSON object.
std::string entryText(const InfoEntry& entry, bool json) {
    const PictureFacts& f = entry.facts;
    if (!json) {
        if (!entry.passedOver.empty()) return printableText(entry.path) + ": not followed: " + printableText(entry.passedOver) + "\n";
        return printableText(entry.path) + ": " + printableText(factsText(f)) + "\n";
    }
    // This object has no "fine" or "kind" key: a reader of the JSON has to look for "not_followed"
    // first.
    if (!entry.passedOver.empty())
        return "{\"path\": " + jsonString(entry.path) + ", \"not_followed\": true, \"note\": " + jsonString(entry.passedOver) +
               "}\n";
    // Where the facts are marked as a result, both read_by fields come out false, whatever the two
    // flags say.
    const bool picture = f.kind != nullptr && !f.result;
    // The note joins two texts, with "; " only between two that are there: "a" and "b" give "a;
    // b", "b" alone stays "b".
    return "{\"path\": " + jsonString(entry.path) +
           ", \"kind\": " + (f.kind == nullptr ? "null" : jsonString(pictureKindName(f.kind))) +
           ", \"width\": " + numberOrNull(f.width) + ", \"height\": " + numberOrNull(f.height) +
           ", \"depth\": " + (f.depth > 0 ? std::to_string(f.depth) : "null") +
           ", \"compression\": " + textOrNull(f.compression) + ", \"row_order\": " + textOrNull(f.rowOrder) +
           ", \"detail\": " + textOrNull(f.detail) + ", \"read_by_qivtool\": " +
           (picture && f.qivtoolReads ? "true" : "false") + ", \"read_by_qivconv\": " +
           (picture && f.qivconvReads ? "true" : "false") + ", \"fine\": " + (isFine(entry) ? "true" : "false") +
           ", \"reason\": " + textOrNull(f.reason) + ", \"advice\": " + textOrNull(f.advice) +
           ", \"note\": " + textOrNull(f.nameNote.empty() ? f.notes : f.notes + (f.notes.empty() ? "" : "; ") + f.nameNote) +
           "}\n";
}

// Describes the entries on `jobs` threads; each is given to `print` (where
// set) in its turn, as soon as it and those before it are done.
void describeAll(std::vector<InfoEntry>& entries, int jobs, const PixelLimit& limit,
                 const std::function<void(InfoEntry&)>& print) {
    // Guards the facts and done of the entries while the threads run; path and pending are only
    // read then, so they need no lock.
    std::mutex lock;
    std::condition_variable ready;
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        // fetch_add hands each index to one thread. The counter ends past the size, by one for
        // each thread that found nothing left.
        for (std::size_t i; (i = next.fetch_add(1)) < entries.size();) {
            InfoEntry& entry = entries[i];
            // Describing is the slow part and stays outside the lock, else the threads would take
            // turns.
            PictureFacts facts = entry.pending ? describePicture(entry.path, limit) : std::move(entry.facts);
            std::lock_guard<std::mutex> held(lock);
            entry.facts = std::move(facts);
            entry.done = true;
            ready.notify_all();
        }
    };
    // One thread describes alone; several describe while this one prints.
    std::vector<std::thread> workers;
    // No more threads than entries: 8 jobs for 3 files start 3. An empty list gives 0, and work()
    // then returns at once.
    const std::size_t threads = std::min<std::size_t>(static_cast<std::size_t>(jobs), entries.size());
    if (threads <= 1)
        work();
    else
        for (std::size_t t = 0; t < threads; ++t) workers.emplace_back(work);
    for (InfoEntry& entry : entries) {
        {
            std::unique_lock<std::mutex> held(lock);
            // The condition is tested before sleeping, so an entry finished earlier is not waited
            // for. A wake-up for another entry finds this one not done and sleeps again.
            ready.wait(held, [&] { return entry.done; });
        }
        // Called without the lock and only from this thread, so `print` may change its own state
        // freely; no worker touches an entry once it is done.
        if (print) print(entry);
    }
    // The workers use the lock, the counter and the condition by reference: they must have ended
    // before these go, even though the last entry is printed.
    for (std::thread& worker : workers) worker.join();
}

using PathText = std::filesystem::path::string_type;

// With a mask suffix: each mask is checked against its picture (found
// among the files described, beside it): a mask whose picture is missing,
// a picture with two masks, a mask of another size.
void checkMasks(std::vector<InfoEntry>& entries, const std::string& maskSuffix) {
    const PathText suffix = nativePath(maskSuffix).native();
    std::map<PathText, std::size_t> pictures;               // folder / stem -> its picture's entry
    std::map<PathText, std::vector<std::size_t>> masksOf;    // the picture's folder / stem -> masks
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const InfoEntry& e = entries[i];
        if (!e.passedOver.empty() || !isPictureName(e.path)) continue;
        const std::filesystem::path path = nativePath(e.path);
        PathText picture;
        // With the suffix _a, art/tree_a.tga is filed under art/tree, the key art/tree.bmp gets as
        // a picture. Of two pictures with one key, emplace keeps the first listed.
        if (maskedStem(path, suffix, picture))
            masksOf[picture].push_back(i);
        else
            pictures.emplace((path.parent_path() / path.stem()).native(), i);
    }
    for (const auto& [stem, masks] : masksOf) {
        const auto picture = pictures.find(stem);
        for (const std::size_t m : masks) {
            PictureFacts& mask = entries[m].facts;
            // A mask that already failed keeps its own reason.
            if (!factsAreFine(mask)) continue;
            if (picture == pictures.end()) {
                mask.qivtoolReads = false;
                mask.reason = "a mask (its name ends in " + maskSuffix + ") whose picture " +
                              utf8Path(std::filesystem::path(stem)) + pictureEndingsText() + " is missing";
                continue;
            }
            // Sizes are compared only where the picture itself is fine; otherwise its width and
            // height may not be known.
            const PictureFacts& of = entries[picture->second].facts;
            // Each of the masks gets this reason, as nothing tells which one is meant.
            if (masks.size() > 1) {
                mask.qivtoolReads = false;
                mask.reason = "one of " + std::to_string(masks.size()) + " masks for " + entries[picture->second].path;
            } else if (factsAreFine(of) && (of.width != mask.width || of.height != mask.height)) {
                mask.qivtoolReads = false;
                mask.reason = "the mask of " + entries[picture->second].path + " is " + std::to_string(mask.width) +
                              " x " + std::to_string(mask.height) + ", the picture " + std::to_string(of.width) +
                              " x " + std::to_string(of.height);
            }
        }
    }
}

}  // namespace

int describeFiles(const InfoOptions& options) {
    const PixelLimit limit = resultLimit(options.maxPixels, "--max-pixels");
    std::vector<InfoEntry> entries;
    std::vector<std::string> paths;
    for (const std::string& argument : options.files)
        if (!expandArgument(argument, paths)) entries.push_back(knownEntry(argument, "no file matches this pattern"));
    for (const std::string& path : paths) {
        // A path given by name is taken whatever its ending; isKnownName sifts only what a walk
        // finds.
        if (!isFolder(path)) {
            InfoEntry entry;
            entry.path = path;
            entries.push_back(std::move(entry));
            continue;
        }
        std::vector<WalkFound> found;
        walkFolder(nativePath(path), isKnownName, found, nullptr, options.follow);
        if (found.empty())
            entries.push_back(knownEntry(path, "no " + kindNamesText(false, "or") + " files under this folder"));
        for (WalkFound& f : found) {
            if (f.passedOver) {
                // The reason stays empty and the walk's text goes to passedOver, which is what
                // makes isFine accept the entry.
                InfoEntry entry = knownEntry(utf8Path(f.path), {});
                entry.passedOver = std::move(f.problem);
                entries.push_back(std::move(entry));
            } else if (f.problem.empty()) {
                InfoEntry entry;
                entry.path = utf8Path(f.path);
                entries.push_back(std::move(entry));
            } else {
                entries.push_back(knownEntry(utf8Path(f.path), f.problem));
            }
        }
    }
    // hardware_concurrency may return 0 where the number of cores is not known; one thread is the
    // least.
    const int jobs = options.jobs > 0 ? options.jobs : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    bool allFine = true;
    const auto print = [&](InfoEntry& entry) {
        const bool fine = isFine(entry);
        // Counted before --problems hides the line, so the option changes what is printed and not
        // the exit status.
        allFine = allFine && fine;
        if (options.problems && fine) return;
        printText(stdout, "%s", entryText(entry, options.json).c_str());
    };
    if (options.maskSuffix.empty()) {
        describeAll(entries, jobs, limit, print);
    } else {
        // A mask's line waits for its picture: every file first.
        describeAll(entries, jobs, limit, nullptr);
        checkMasks(entries, options.maskSuffix);
        for (InfoEntry& entry : entries) print(entry);
    }
    // Output that could not be written, as on a full disk, fails the run too. ferror also reports
    // a write that failed before the last flush.
    const bool written = flushText(stdout) && !std::ferror(stdout);
    return allFine && written ? 0 : 1;
}
