#include "qivtool/stale_results.h"

#include <memory>
#include <set>
#include <string>
#include <unordered_set>

#include "common/escaped_text.h"
#include "convert/picture_kinds.h"
#include "convert/run_record.h"
#include "platform/file_stamp.h"
#include "platform/folders.h"
#include "platform/native_path.h"
#include "qivtool/console_text.h"
#include "qivtool/up_to_date.h"

void findStaleResults(Board& board, const std::vector<Job>& jobs) {
    const ConvertOptions& options = board.options;
    std::unordered_set<std::string> current;
    current.reserve(jobs.size());
    for (const Job& job : jobs)
        if (!job.key.empty()) current.insert(job.key);
    std::vector<std::string> forgotten;
    std::set<std::string> emptied;  // the folders of results removed
    // A watch's pass of the pictures changed looks only at those deleted.
    std::vector<const std::pair<const std::string, RecordEntry>*> looked;
    if (board.pass && board.pass->partial) {
        for (const std::string& key : board.pass->goneKeys)
            if (const auto at = board.record->entries.find(key); at != board.record->entries.end()) looked.push_back(&*at);
    } else {
        looked.reserve(board.record->entries.size());
        for (const auto& entry : board.record->entries) looked.push_back(&entry);
    }
    for (const auto* each : looked) {
        const std::string& key = each->first;
        const RecordEntry& entry = each->second;
        if (current.count(key) != 0) continue;
        if (options.shardCount > 0 && shareOf(key, options.shardCount) != options.shardIndex) continue;
        const std::string result = utf8Path(nativePath(options.outDir) / nativePath(key));
        const FileStamp stamp = stampOfPath(result.c_str());
        const bool gone = !stampOfPath(recordedSourcePath(entry.picture, options.outDir).c_str()).known;
        if (!stamp.known) {
            // Nothing left to remove, nothing to keep up to date: any run
            // that writes the record forgets it once its picture is gone
            // too, so that dead entries do not pile up between prunes.
            if (gone && !options.dryRun) forgotten.push_back(key);
            continue;
        }
        std::string reason = "its picture " + entry.picture.path + (gone ? " is gone" : " is not among the paths given");
        bool removed = false;
        std::string error;
        if (options.prune) {
            if (!board.record->trusted) {
                // A record another user could have written removes nothing.
                reason += "; kept: the record " + board.record->path + " is not believed: " + board.record->distrust;
            } else if (!gone && entry.follow && !options.follow) {
                // Found through a link to a folder: this run did not look there.
                reason += "; kept: it was found through a symbolic link to a folder, which this run did not follow (-L)";
            } else if (!isResultName(key)) {
                reason += "; kept: its name is not a result's (.qiv)";
            } else if (stamp.size != entry.bytes || !resultAsMade(entry, result, stamp)) {
                // (Removal then checks the stamp seen here again.)
                reason += "; kept: it changed since qivtool made it";
            } else if (options.dryRun) {
                removed = true;
            } else {
                // Down from the output folder a name at a time, no link
                // followed: a folder swapped for a link meanwhile leads nowhere.
                std::string why;
                switch (removeFileInside(options.outDir, key, stamp, why)) {
                    case RemovedInside::Removed:
                        removed = true;
                        forgotten.push_back(key);
                        if (const std::size_t slash = key.rfind('/'); slash != std::string::npos)
                            emptied.insert(key.substr(0, slash));
                        break;
                    case RemovedInside::Changed: reason += "; kept: it changed since qivtool made it"; break;
                    case RemovedInside::LeadsOut:
                        reason += "; kept: a folder on its way leads out of " + options.outDir;
                        break;
                    case RemovedInside::Failed: error = "cannot be removed: " + why; break;
                }
            }
        }
        std::lock_guard<std::mutex> held(board.lock);
        board.stale += 1;
        board.removed += removed ? 1 : 0;
        const char* verb = !removed ? "stale" : options.dryRun ? "would remove" : "removed";
        if (!error.empty()) board.failed += 1;
        if (board.pass) {
            // A watch says what it removed; what stays stale, once, on the
            // pass that finds it so.
            board.pass->removed += removed ? 1 : 0;
            if (!removed && error.empty()) {
                board.pass->staleNow.insert(key);
                if (board.pass->staleBefore.count(key) != 0) continue;
            }
        }
        if (options.json) {
            printText(stdout, "{%s\"path\": %s, \"result\": %s, \"stale\": true, \"removed\": %s, \"note\": %s, \"error\": %s}\n",
                      !board.pass ? "" : removed ? "\"event\": \"removed\", " : !error.empty() ? "\"event\": \"failed\", " : "\"event\": \"stale\", ",
                      jsonString(entry.picture.path).c_str(), jsonString(result).c_str(), removed ? "true" : "false",
                      jsonString(reason).c_str(), error.empty() ? "null" : jsonString(error).c_str());
        } else if (!error.empty()) {
            printText(stderr, "failed %s: %s (%s)\n", printableText(result).c_str(), printableText(error).c_str(),
                      printableText(reason).c_str());
        } else if (!options.quiet) {
            printText(stdout, "%s %s: %s\n", verb, printableText(result).c_str(), printableText(reason).c_str());
        }
    }
    flushText(stdout);
    if (!forgotten.empty()) noteInRecord(board, {}, forgotten);
    // The folders --prune emptied go too, where no other run writes into
    // the output folder meanwhile (each holds its record to its end).
    std::vector<std::unique_ptr<LockedFile>> others;
    if (!emptied.empty() && holdOtherWriters(*board.record, others))
        for (auto it = emptied.rbegin(); it != emptied.rend(); ++it) removeEmptyFoldersInside(options.outDir, *it);
}
