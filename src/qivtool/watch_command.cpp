#include "qivtool/watch_command.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "convert/picture_kinds.h"
#include "platform/folder_watch.h"
#include "platform/folders.h"
#include "platform/interrupts.h"
#include "platform/locked_file.h"
#include "platform/native_path.h"
#include "qivtool/console_text.h"
#include "common/escaped_text.h"
#include "qivtool/convert_command.h"
#include "qivtool/convert_plan.h"
#include "convert/run_record.h"

namespace {

namespace fs = std::filesystem;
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

// What the watch knows between passes: each file changed since (by the
// time of its last change, so that each settles on its own, whatever else
// changes), files written and not yet closed, and whether everything must
// be looked at again.
struct Changes {
    std::map<std::string, Clock::time_point> settling;  // as the system spelled them
    std::set<std::string> open;
    bool rescan = false;  // changes may have been missed
    Clock::time_point rescanAt;
    std::set<PathKey> touched;  // every path changed since the last pass
};

// Whether a change to `path` can matter to a pass: a picture or a mask (by
// its name), a folder, or something gone (it may have been a folder). A
// log or an editor's side file never delays a picture.
bool matters(const std::string& path) {
    if (isPictureName(utf8Path(nativePath(path).filename()))) return true;
    std::error_code error;
    const fs::file_status status = fs::symlink_status(nativePath(path), error);
    return error || !fs::exists(status) || fs::is_directory(status) || fs::is_symlink(status);
}

void take(Changes& changes, const std::vector<WatchEvent>& events, bool json) {
    const Clock::time_point now = Clock::now();
    for (const WatchEvent& e : events) {
        if (e.change == WatchChange::Rescan) {
            // Said, as a row of the feed or a line: everything is looked at
            // again. Closes may have been lost with the rest: no file is
            // taken to be still open (one that is gives another change, and
            // is looked at again).
            if (json) {
                printText(stdout, "{\"event\": \"rescan\", \"reason\": %s}\n", jsonString(e.why).c_str());
                flushText(stdout);
            } else {
                printText(stderr, "qivtool watch: %s\n", printableText(e.why).c_str());
            }
            changes.open.clear();
            changes.rescan = true;
            changes.rescanAt = now;
            continue;
        }
        const std::string& path = e.path;
        changes.touched.insert(keyOf(path));
        if (!matters(path)) continue;
        changes.settling[path] = now;
#ifdef _WIN32
        // No close is reported: a file is taken once it has been still and
        // no writer holds it (looked at before each pass).
        changes.open.insert(path);
#else
        if (e.change == WatchChange::Written)
            changes.open.insert(path);
        else
            changes.open.erase(path);
#endif
    }
}

// The files taken to be open that no writer holds any longer (Windows,
// where no close is reported).
void letGoOfClosed(Changes& changes) {
#ifdef _WIN32
    for (auto file = changes.open.begin(); file != changes.open.end();)
        file = heldByWriter(*file) ? std::next(file) : changes.open.erase(file);
#else
    (void)changes;
#endif
}

// Whether a file has settled: still for the settle time and not open.
bool settled(const Changes& changes, const std::pair<const std::string, Clock::time_point>& file, Clock::time_point now,
             Clock::duration settle) {
    return now - file.second >= settle && changes.open.count(file.first) == 0;
}

// Whether a pass is due now; else how long until one may be (negative:
// nothing to wait for but changes).
bool passDue(const Changes& changes, Clock::time_point now, Clock::duration settle, int& wait) {
    Clock::time_point next = Clock::time_point::max();
    if (changes.rescan) {
        if (now - changes.rescanAt >= settle) return true;
        next = changes.rescanAt + settle;
    }
    for (const auto& file : changes.settling) {
        if (settled(changes, file, now, settle)) return true;
        // An open file waits for its close (POSIX) or, looked at again each
        // settle time, for its writer to let go (Windows).
        next = std::min(next, changes.open.count(file.first) ? now + settle : file.second + settle);
    }
    wait = next == Clock::time_point::max()
               ? -1
               : static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()) + 1;
    return false;
}

// A pass of the files changed alone, where they tell all it must look at:
// one folder watched, no rescan due, and only pictures that are no masks
// under that folder, each a file, or deleted where no masks pair (a mask
// left without its picture fails, and a walk would say so). Then `options` names them
// (its base the folder, so that their results are those a walk gives) and
// `goneKeys` the results of those deleted. Else (false) the pass looks at
// everything.
// The result key of a picture `relative` to the folder watched, as a walk
// of it gives: '/' between names, the ending ".qiv".
std::string resultKeyOf(fs::path relative) {
    std::string key = utf8Path(relative.replace_extension(".qiv"));
#ifdef _WIN32
    std::replace(key.begin(), key.end(), '\\', '/');
#endif
    return key;
}

bool planPartialPass(const ConvertOptions& convert, const std::vector<std::string>& files, ConvertOptions& options,
                     std::set<std::string>& goneKeys, std::set<std::string>& keysHere) {
    constexpr std::size_t kMostFiles = 512;
    if (convert.paths.size() != 1 || !convert.filesFrom.empty() || !convert.base.empty() || files.empty() ||
        files.size() > kMostFiles || !isFolder(convert.paths[0]))
        return false;
    const fs::path::string_type suffix = nativePath(convert.maskSuffix).native();
    const fs::path root = nativePath(convert.paths[0]).lexically_normal();
    options = convert;
    options.paths.clear();
    options.base = convert.paths[0];
    goneKeys.clear();
    keysHere.clear();
    for (const std::string& file : files) {
        const fs::path path = nativePath(file);
        fs::path::string_type picture;
        if (!isPictureName(utf8Path(path.filename())) || (!suffix.empty() && maskedStem(path, suffix, picture)))
            return false;
        const fs::path relative = path.lexically_normal().lexically_relative(root);
        if (relative.empty() || *relative.begin() == "..") return false;
        std::error_code error;
        const fs::file_status status = fs::symlink_status(path, error);
        if (fs::is_regular_file(status)) {
            options.paths.push_back(file);
            keysHere.insert(resultKeyOf(relative));
        } else if (!fs::exists(status) && suffix.empty()) {
            goneKeys.insert(resultKeyOf(relative));
        } else {
            return false;  // a link, or something that is no file
        }
    }
    return true;
}

// The failures of the passes as last reported, each said once and again
// only when what is said changes.
using Reported = std::map<PathKey, std::string>;

}  // namespace

int watchPictures(const WatchOptions& options) {
    ConvertOptions convert = options.convert;
    convert.update = true;
    convert.noProgress = true;
    FolderWatch watch;
    std::string why;
    // One watch at a time follows into an output folder: two would each
    // convert every save.
    FolderClaim claim;
    if (!options.once && !convert.outDir.empty()) {
        std::string holder;
        if (!makeFolders(convert.outDir, why)) {
            printText(stderr, "qivtool watch: %s cannot be made: %s\n", printableText(convert.outDir).c_str(),
                      printableText(why).c_str());
            return 1;
        }
        if (!claimFolder(claim, convert.outDir.c_str(), holder)) {
            printText(stderr, "qivtool watch: another watch%s follows into %s already\n",
                      holder.empty() ? "" : (" (" + holder + ")").c_str(), printableText(convert.outDir).c_str());
            return 1;
        }
    }
    // Watched before the first pass: nothing saved meanwhile is missed.
    const std::vector<std::string> roots = foldersToWatch(convert.paths);
    if (!startFolderWatch(watch, roots, convert.follow, why)) {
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
    take(changes, found, convert.json);
    const Clock::duration settle = std::chrono::milliseconds(options.settleMilliseconds);
    Reported reported;
    RunRecord record;  // read on by each pass
    std::set<std::string> stale;  // the results said to be stale, as their pictures went
    bool first = true;
    int status = 0;
    std::set<std::string> gone;  // folders watched that are not there, said once
    for (;;) {
        // A folder watched that is gone (deleted, or moved away for a
        // moment) is waited for, not taken as holding no pictures: no
        // result of it is stale or removed meanwhile, and once it is back
        // a pass converts only what changed.
        bool missing = false;
        for (const std::string& root : roots) {
            if (first || isFolder(root)) {
                gone.erase(root);
                continue;
            }
            missing = true;
            if (!gone.insert(root).second) continue;
            if (convert.json) {
                printText(stdout, "{\"event\": \"gone\", \"folder\": %s, \"reason\": %s}\n", jsonString(root).c_str(),
                          jsonString("the folder is gone: its results are kept until it comes back").c_str());
                flushText(stdout);
            } else {
                printText(stderr, "qivtool watch: %s is gone: its results are kept until it comes back\n",
                          printableText(root).c_str());
            }
        }
        if (missing) {
            changes.settling.clear();
            changes.open.clear();
            changes.rescan = false;
        }
        WatchPass pass;
        pass.first = first;
        pass.record = &record;
        pass.staleBefore.swap(stale);
        // What has not settled (or is still open: every open file is one
        // changed since) waits for a later pass. (The settling loop below has
        // just let go of the files no writer holds.)
        const Clock::time_point began = Clock::now();
        std::vector<std::string> done;
        for (const auto& file : changes.settling) {
            if (settled(changes, file, began, settle))
                done.push_back(file.first);
            else
                pass.deferred.push_back(file.first);
        }
        for (const std::string& file : done) changes.settling.erase(file);
        // After the first pass, a change of pictures alone is a pass of
        // those pictures; anything else (a folder, a mask, a rescan) a pass
        // of everything.
        ConvertOptions partial;
        std::set<std::string> keysHere;
        pass.partial = !first && !changes.rescan && planPartialPass(convert, done, partial, pass.goneKeys, keysHere);
        changes.rescan = false;
        changes.touched.clear();
        if (!missing) {
            status = convertPictures(pass.partial ? partial : convert, &pass);
            if (status == 2) return 2;
            // A pass of some pictures keeps what earlier passes said stale of
            // the others (a picture back again is stale no more).
            if (pass.partial)
                for (const std::string& key : pass.staleBefore)
                    if (keysHere.count(key) == 0) pass.staleNow.insert(key);
            stale.swap(pass.staleNow);
        } else {
            stale.swap(pass.staleBefore);
        }
        first = false;
        // A failure whose files changed during the pass is no failure yet:
        // the next pass tries them again (with --once, there is none). One said before is not said again
        // while it stays as it was.
        std::vector<WatchEvent> events;
        if (!waitForChanges(watch, 0, events, why)) {
            printText(stderr, "qivtool watch: %s\n", why.c_str());
            return 1;
        }
        take(changes, events, convert.json);
        Reported now;
        for (const WatchPass::Failure& f : pass.failures) {
            const bool changed = changes.touched.count(keyOf(f.picture)) != 0 ||
                                 (!f.mask.empty() && changes.touched.count(keyOf(f.mask)) != 0);
            if (changed && !options.once) continue;
            // Said again only when its reason, or its mask, changes.
            const PathKey key = keyOf(f.picture);
            const std::string said = f.mask + '\n' + f.why;
            const auto before = reported.find(key);
            now[key] = said;
            if (before != reported.end() && before->second == said) continue;
            printText(convert.json ? stdout : stderr, "%s", f.text.c_str());
            flushText(convert.json ? stdout : stderr);
        }
        reported.swap(now);
        if (options.once || interruptReceived() != 0) return status;
        // Without end for the first change, then until a file changed has
        // been still for the settle time (each file on its own).
        while (interruptReceived() == 0) {
            letGoOfClosed(changes);
            int wait = -1;
            if (passDue(changes, Clock::now(), settle, wait)) break;
            events.clear();
            if (!waitForChanges(watch, wait, events, why)) {
                printText(stderr, "qivtool watch: %s\n", why.c_str());
                return 1;
            }
            take(changes, events, convert.json);
        }
        if (interruptReceived() != 0) return status;
    }
}
