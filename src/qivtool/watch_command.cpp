#include "qivtool/watch_command.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/folder_watch.h"
#include "platform/folders.h"
#include "platform/interrupts.h"
#include "platform/native_path.h"
#include "qivtool/console_text.h"
#include "qivtool/convert_command.h"

namespace {

using Clock = std::chrono::steady_clock;

// The one form in which the watch and a run compare paths, however each
// spells them ("./art/a.tga" and "art/a.tga"; on Windows, any case).
using PathKey = std::filesystem::path::string_type;
PathKey keyOf(const std::string& path) { return pathKey(nativePath(path)); }

// The folders to watch: those given, and the folder of each file given.
std::vector<std::string> foldersToWatch(const std::vector<std::string>& paths) {
    std::vector<std::string> folders;
    std::set<PathKey> seen;
    for (const std::string& path : paths) {
        const std::string parent = isFolder(path) ? path : utf8Path(nativePath(path).parent_path());
        const std::string folder = parent.empty() ? std::string(1, '.') : parent;
        if (seen.insert(keyOf(folder)).second) folders.push_back(folder);
    }
    return folders;
}

// What the watch knows between passes: files written and not yet closed
// (where the system says when a file is closed), and whether anything
// calls for a pass.
struct Changes {
    std::set<std::string> open;  // as the system spelled them
    bool due = false;            // a change a pass must look at
    std::set<PathKey> touched;   // every path changed since the last pass
};

void take(Changes& changes, const std::vector<WatchEvent>& events) {
    for (const WatchEvent& e : events) {
        if (e.change == WatchChange::Rescan) {
            // Closes may have been lost with the rest: no file is taken to be
            // still open (one that is gives another change, and is looked
            // at again).
            if (!e.why.empty()) printText(stderr, "qivtool watch: %s\n", e.why.c_str());
            changes.open.clear();
            changes.due = true;
            continue;
        }
        const std::string& path = e.path;
        changes.touched.insert(keyOf(path));
#ifdef _WIN32
        // No close is reported: a file is taken once it has been still and
        // no writer holds it (looked at before each pass).
        changes.open.insert(path);
        changes.due = true;
#else
        if (e.change == WatchChange::Written) {
            changes.open.insert(path);
            continue;
        }
        changes.open.erase(path);
        changes.due = true;
#endif
    }
}

// The files taken to be open that no writer holds any longer (Windows,
// where no close is reported): let go, and a pass is due for them.
void letGoOfClosed(Changes& changes) {
#ifdef _WIN32
    for (auto file = changes.open.begin(); file != changes.open.end();) {
        if (heldByWriter(*file)) {
            ++file;
            continue;
        }
        file = changes.open.erase(file);
        changes.due = true;
    }
#else
    (void)changes;
#endif
}

}  // namespace

int watchPictures(const WatchOptions& options) {
    ConvertOptions convert = options.convert;
    convert.update = true;
    convert.noProgress = true;
    FolderWatch watch;
    std::string why;
    // Watched before the first pass: nothing saved meanwhile is missed.
    if (!startFolderWatch(watch, foldersToWatch(convert.paths), convert.follow, why)) {
        printText(stderr, "qivtool watch: %s\n", why.c_str());
        return 1;
    }
    Changes changes;
    // What the start found (a folder beyond the limit of watches) is said first.
    std::vector<WatchEvent> found;
    if (!waitForChanges(watch, 0, found, why)) {
        printText(stderr, "qivtool watch: %s\n", why.c_str());
        return 1;
    }
    take(changes, found);
    bool first = true;
    int status = 0;
    for (;;) {
        WatchPass pass;
        pass.first = first;
        letGoOfClosed(changes);
        pass.deferred.assign(changes.open.begin(), changes.open.end());
        changes.due = false;
        changes.touched.clear();
        status = convertPictures(convert, &pass);
        if (status == 2) return 2;
        first = false;
        // A failure whose files changed during the pass is no failure yet:
        // the next pass tries them again.
        std::vector<WatchEvent> events;
        if (!waitForChanges(watch, 0, events, why)) {
            printText(stderr, "qivtool watch: %s\n", why.c_str());
            return 1;
        }
        take(changes, events);
        for (const WatchPass::Failure& f : pass.failures) {
            const bool changed = changes.touched.count(keyOf(f.picture)) != 0 ||
                                 (!f.mask.empty() && changes.touched.count(keyOf(f.mask)) != 0);
            if (changed) continue;
            printText(convert.json ? stdout : stderr, "%s", f.text.c_str());
            flushText(convert.json ? stdout : stderr);
        }
        if (options.once || interruptReceived() != 0) return status;
        // Without end for the first change, then until the files have been
        // still for the settle time and a change calls for a pass.
        while (interruptReceived() == 0) {
            events.clear();
            const int wait = changes.due || !changes.open.empty() ? options.settleMilliseconds : -1;
            if (!waitForChanges(watch, wait, events, why)) {
                printText(stderr, "qivtool watch: %s\n", why.c_str());
                return 1;
            }
            if (interruptReceived() != 0) break;
            if (!events.empty()) {
                take(changes, events);
                continue;
            }
            // Still for the settle time. A file written and never closed
            // waits for its close.
            letGoOfClosed(changes);
            if (changes.due) break;
        }
        if (interruptReceived() != 0) return status;
    }
}
