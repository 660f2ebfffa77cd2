#include "qivtool/convert_command.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "common/escaped_text.h"
#include "convert/content_digest.h"
#include "convert/run_record.h"
#include "convert/picture_file.h"
#include "convert/picture_kinds.h"
#include "convert/qiv_writer.h"
#include "platform/console.h"
#include "platform/file_stamp.h"
#include "platform/folders.h"
#include "platform/interrupts.h"
#include "platform/native_path.h"
#include "platform/output_file.h"
#include "qivtool/board.h"
#include "qivtool/console_text.h"
#include "qivtool/depfile.h"
#include "qivtool/result_cache.h"
#include "qivtool/stale_results.h"
#include "qivtool/up_to_date.h"

namespace fs = std::filesystem;

namespace {

// The picture's note, and its mask's.
std::string notes(const KindDecision& picture, const KindDecision& mask) {
    if (mask.note.empty()) return picture.note;
    return picture.note + (picture.note.empty() ? "" : "; ") + "its mask: " + mask.note;
}

// A picture written into its result file, not yet committed.
struct Written {
    std::size_t index = 0;
    Outcome outcome;
    std::string cacheKey;        // where the cache of results keeps it; empty: no cache
    ContentDigest resultDigest;  // its bytes', where the writer took it (else taken once it is committed)
    RecordEntry entry;      // what the record will say of the result
    bool recordable = false;  // the sources held still while they were read
    std::unique_ptr<OutputFile> file;  // none when the picture failed already
    Clock::time_point start;
};

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// An up-to-date job's outcome, with what the record knows of its result.
void settleUpToDate(const RecordEntry& recorded, Written& w) {
    Outcome& outcome = w.outcome;
    outcome.state = State::UpToDate;
    outcome.width = recorded.width;
    outcome.height = recorded.height;
    outcome.bytes = recorded.bytes;
    outcome.order = resultOrder(recorded);
    outcome.kind = pictureKindByNameText(recorded.kind);
}

Written writeOne(const ConvertOptions& options, const Job& job, std::size_t index, bool recording, bool watching,
                 fs::path& lastFolder);

// writeOne, where memory that runs out anywhere (the readers' own buffers
// are checked; a library's are not) is that picture's failure: the result
// it was writing is dropped, and the batch goes on.
Written writeOneGuarded(const ConvertOptions& options, const Job& job, std::size_t index, bool recording,
                        bool watching, fs::path& lastFolder) {
    try {
        return writeOne(options, job, index, recording, watching, lastFolder);
    } catch (const std::bad_alloc&) {
        Written w;
        w.index = index;
        w.outcome.error = "out of memory";
        return w;
    }
}

// Converts one picture into its result file, uncommitted (with what the
// record will say of it, when `recording`), or (a dry run) says that it
// would be converted. `lastFolder` is the worker's own: the folder its
// last result went into. In a pass of a watch (`watching`), a picture or
// mask that changed while it was read is a failure, and its earlier result
// stays: the change is the watch's next pass.
Written writeOne(const ConvertOptions& options, const Job& job, std::size_t index, bool recording, bool watching,
                 fs::path& lastFolder) {
    Written w;
    w.index = index;
    w.start = Clock::now();
    Outcome& outcome = w.outcome;
    const auto fail = [&](std::string error) {
        outcome.error = std::move(error);
        outcome.milliseconds = millisecondsSince(w.start);
        return std::move(w);
    };
    if (!job.refused.empty()) return fail(job.refused);
    RecordEntry& entry = w.entry;
    const std::int64_t clock = stampClockNow();
    if (recording) {
        entry.result = job.key;
        entry.options = shapingOptions(options);
        entry.follow = options.follow;
        entry.format = kResultFormat;
    }
    const PictureKind forced = pictureKindByKeyword(options.type);
    KindDecision pictureKind, maskKind;
    SourceImage picture, mask;
    std::string why;
    const PixelLimit limit = resultLimit(options.maxPixels, "--max-pixels");
    const bool loaded = loadAnyPicture(job.picture, forced, picture, pictureKind, &why, limit);
    outcome.kind = pictureKind.kind;
    outcome.note = pictureKind.note;
    if (!loaded) return fail(why);
    // Each source as it was opened, before its pixels are read.
    const bool stamping = recording || watching;
    if (stamping) stampSource(entry.picture, job.picture, options.outDir, clock, picture.file);
    outcome.width = picture.width;
    outcome.height = picture.height;
    if (!job.mask.empty()) {
        const bool maskLoaded = loadAnyPicture(job.mask, forced, mask, maskKind, &why, limit);
        outcome.note = notes(pictureKind, maskKind);
        if (!maskLoaded) return fail("its mask " + job.mask + ": " + why);
        if (stamping) stampSource(entry.mask, job.mask, options.outDir, clock, mask.file);
        if (mask.width != picture.width || mask.height != picture.height)
            return fail("its mask " + job.mask + " is " + std::to_string(mask.width) + " x " +
                        std::to_string(mask.height) + ", the picture " + std::to_string(picture.width) + " x " +
                        std::to_string(picture.height));
    }
    const ChannelOrder channels = options.order == "bgra"   ? ChannelOrder::Bgra
                                  : options.order == "rgba" ? ChannelOrder::Rgba
                                                            : ChannelOrder::AsRead;
    outcome.order = resultRedFirst(picture, channels) ? "rgba" : "bgra";
    if (options.dryRun) {
        // Everything a run checks short of the pixels.
        outcome.state = State::WouldConvert;
        outcome.milliseconds = millisecondsSince(w.start);
        return w;
    }
    // The result's folder is made when missing (a worker's results mostly
    // go where its last one went).
    const fs::path folder = nativePath(job.result).parent_path();
    if (!folder.empty() && folder != lastFolder) {
        if (!makeFolders(utf8Path(folder), why))
            return fail("its result's folder " + utf8Path(folder) + " cannot be made: " + why);
        // A folder inside the output folder that is a link to another place
        // is not written through.
        const std::size_t slash = job.key.rfind('/');
        if (!options.outDir.empty() && slash != std::string::npos &&
            !staysInside(options.outDir, job.key.substr(0, slash)))
            return fail("its result's folder " + utf8Path(folder) + " leads out of " + options.outDir +
                        " through a symbolic link: not written there");
    }
    lastFolder = folder;
    const SourceImage* maskImage = job.mask.empty() ? nullptr : &mask;
    QivRowChecks rows;
    // A result the cache holds is made from it: its key the sources'
    // digests, the options and the format.
    const ResultCache cache{options.cache, options.cacheMost};
    if (!cache.folder.empty()) {
        ContentDigest pictureDigest = entry.picture.digest, maskDigest = entry.mask.digest;
        if (!stamping) digestOfFile(job.picture, pictureDigest);
        if (!stamping && maskImage) digestOfFile(job.mask, maskDigest);
        if (pictureDigest.known && (!maskImage || maskDigest.known))
            w.cacheKey = resultCacheKey(pictureDigest, maskImage ? &maskDigest : nullptr, shapingOptions(options),
                                        kResultFormat);
        CachedResult found;
        if (!w.cacheKey.empty() && findCachedResult(cache, w.cacheKey, found) && found.width == picture.width &&
            found.height == picture.height && found.order == outcome.order) {
            w.file = std::make_unique<OutputFile>();
            w.file->pipesWait = !options.output.empty();
            std::string missed;
            outcome.fromCache = writeCachedResult(found, picture, maskImage, job.result.c_str(), *w.file, rows, missed);
            if (!outcome.fromCache) w.file.reset();
        }
    }
    if (!outcome.fromCache) {
        w.file = std::make_unique<OutputFile>();
        // A pipe waits for its reader only where it was named as the result.
        w.file->pipesWait = !options.output.empty();
        if (writeQivUncommitted(picture, maskImage, job.result.c_str(), *w.file, ResultRows::Upright, &why, channels,
                                recording || !w.cacheKey.empty() ? &rows : nullptr) != QivWrite::Written) {
            w.file.reset();
            return fail(job.result + ": " + why);
        }
    }
    w.resultDigest = rows.digest;
    outcome.bytes = w.file->size;
    const bool pictureStill = stamping && sourceUnchanged(entry.picture);
    const bool maskStill = stamping && sourceUnchanged(entry.mask);
    w.recordable = pictureStill && maskStill;
    if (watching && !w.recordable) {
        w.file.reset();
        return fail(std::string(pictureStill ? "its mask" : "it") +
                    " changed while it was read: converted again once it is still");
    }
    if (recording) {
        entry.width = picture.width;
        entry.height = picture.height;
        entry.kind = pictureKindName(pictureKind.kind);
        entry.order = outcome.order;
        entry.bytes = outcome.bytes;
        entry.hasRowChecks = rows.known;
        entry.firstRowCheck = rows.first;
        entry.lastRowCheck = rows.last;
    }
    outcome.milliseconds = millisecondsSince(w.start);
    return w;
}

// The results written and waiting for their commit, shared by the workers
// and the committer.
struct Committer {
    explicit Committer(Board& b) : board(b) {}
    Board& board;
    OutputGroup filling;
    std::vector<Written> items;  // filling.files[i] is items[i].file
    bool finished = false;       // no more will come
    std::mutex lock;
    std::condition_variable changed;
};

// Commits each group as it falls due, until the workers are done.
void commitAll(Committer& c) {
    std::unique_lock<std::mutex> held(c.lock);
    for (;;) {
        if (c.filling.files.empty()) {
            if (c.finished) return;
            c.changed.wait(held);
            continue;
        }
        if (!c.finished && !outputGroupIsDue(c.filling)) {
            c.changed.wait_until(held, outputGroupDeadline(c.filling));
            continue;
        }
        OutputGroup group;
        std::swap(group, c.filling);
        c.filling.limit = group.limit;
        std::vector<Written> items;
        std::swap(items, c.items);
        c.changed.notify_all();
        held.unlock();
        std::unique_ptr<bool[]> committed(new bool[items.size()]());
        commitOutputGroup(group, committed.get());
        // A digest the writer could not take (its bytes went out of order and
        // its handle reads nothing back), from the file, for the record and
        // the cache alike.
        for (std::size_t k = 0; k < items.size(); ++k) {
            Written& w = items[k];
            const bool wanted = (c.board.recording && w.recordable) || (!w.cacheKey.empty() && !w.outcome.fromCache);
            if (committed[k] && wanted && !w.resultDigest.known)
                digestOfFile(c.board.jobs[w.index].result, w.resultDigest);
        }
        // The record learns of the results once they are durable and named,
        // and before they are reported.
        if (c.board.recording) {
            std::vector<RecordEntry> made;
            for (std::size_t k = 0; k < items.size(); ++k) {
                Written& w = items[k];
                if (!committed[k] || !w.recordable) continue;
                w.entry.resultStamp = stampOfPath(c.board.jobs[w.index].result.c_str());
                w.entry.resultDigest = w.resultDigest;
                w.entry.converted = utcNow();
                if (w.entry.resultStamp.known) made.push_back(std::move(w.entry));
            }
            noteInRecord(c.board, made, {});
        }
        // Results converted go into the cache of results, once committed.
        const ResultCache cache{c.board.options.cache, c.board.options.cacheMost};
        for (std::size_t k = 0; k < items.size(); ++k) {
            Written& w = items[k];
            if (!committed[k] || w.cacheKey.empty() || w.outcome.fromCache) continue;
            storeCachedResult(cache, w.cacheKey, c.board.jobs[w.index].result, w.resultDigest,
                              pictureKindName(w.outcome.kind), w.outcome.order);
        }
        for (std::size_t k = 0; k < items.size(); ++k) {
            Written& w = items[k];
            if (!committed[k]) {
                w.outcome.error = c.board.jobs[w.index].result + ": " + w.file->error;
                w.outcome.bytes = 0;
            }
            w.outcome.state = committed[k] ? State::Converted : State::Failed;
            w.file.reset();
            settleOutcome(c.board, w.index, std::move(w.outcome));
        }
        held.lock();
    }
}

// Whether a picture of the run, given without a mask, has a result the
// record says was made with a mask paired by a suffix (its mask beside it,
// named as the picture and the suffix): `suffix` and `example` say which.
bool maskPairingForgotten(const RunRecord& record, const std::vector<Job>& jobs, std::string& suffix,
                          std::string& example) {
    for (const Job& job : jobs) {
        if (!job.mask.empty() || !job.refused.empty()) continue;
        const auto at = record.entries.find(job.key);
        if (at == record.entries.end() || at->second.mask.path.empty()) continue;
        const fs::path picture = nativePath(at->second.picture.path), mask = nativePath(at->second.mask.path);
        const std::string stem = utf8Path(picture.stem()), maskStem = utf8Path(mask.stem());
        if (picture.parent_path() != mask.parent_path() || maskStem.size() <= stem.size() ||
            maskStem.compare(0, stem.size(), stem) != 0)
            continue;
        suffix = maskStem.substr(stem.size());
        example = at->second.picture.path + " with " + at->second.mask.path;
        return true;
    }
    return false;
}

}  // namespace

int convertPictures(const ConvertOptions& options, WatchPass* pass) {
    const Clock::time_point started = Clock::now();  // the summary's seconds are the run's wall time
    // The record of the runs into the output folder is read while the
    // paths are walked: read for --update and for the results gone stale,
    // written as results are made (not by a dry run, which makes nothing,
    // not even the folder).
    RunRecord ownRecord;
    RunRecord& runRecord = pass && pass->record ? *pass->record : ownRecord;
    // A watch's record is let go of between passes, its entries kept.
    struct LetGo {
        RunRecord* kept;
        ~LetGo() {
            if (!kept) return;
            closeRunRecord(*kept);
            kept->wait = {};
        }
    } letGo{pass ? pass->record : nullptr};
    std::string recordWhy;
    bool recordOpened = false, recordRead = false;
    std::thread reading;
    const char* command = pass ? "watch" : "convert";
    std::pair<const char*, std::string> waiter{command, utf8Path(nativePath(options.outDir) / kRecordName)};
    runRecord.wait.seconds = options.lockWait;
    runRecord.wait.context = &waiter;
    runRecord.wait.waiting = [](void* context, const std::string& holder) {
        const auto* w = static_cast<const std::pair<const char*, std::string>*>(context);
        printText(stderr, "qivtool %s: waiting for the run holding %s%s%s%s\n", w->first, printableText(w->second).c_str(),
                  holder.empty() ? "" : " (", holder.c_str(), holder.empty() ? "" : ")");
        std::fflush(stderr);
    };
    if (!options.outDir.empty()) {
        reading = std::thread([&] {
            recordOpened = (options.dryRun || makeFolders(options.outDir, recordWhy)) &&
                           openRunRecord(runRecord, options.outDir, !options.dryRun, recordWhy, false,
                                         runRecordName(options.shardIndex, options.shardCount));
            // A run that writes the record holds it to its end: another
            // into the same file takes its turn after it.
            recordRead = recordOpened && (options.dryRun || holdRunRecord(runRecord, recordWhy)) &&
                         (&runRecord == &ownRecord ? readRunRecord(runRecord, recordWhy)
                                                   : rereadRunRecord(runRecord, recordWhy));
        });
    }
    std::vector<Job> jobs;
    std::string usage;
    std::vector<std::string> folders;
    std::vector<PassedOver> passed;
    // (A watch's pass of pictures deleted alone has no paths to plan.)
    const bool planned = (pass && pass->partial && options.paths.empty()) ||
                         planJobs(options, jobs, usage, options.depfile.empty() ? nullptr : &folders, &passed);
    if (reading.joinable()) reading.join();
    if (!planned) {
        printText(stderr, "qivtool %s: %s\n", command, usage.c_str());
        return 2;
    }
    // A watch's pictures still being written wait for a later pass; their
    // results are not stale meanwhile.
    std::vector<Job> allJobs;
    // A folder watched may be empty: it is watched all the same.
    if (pass) std::erase_if(jobs, [](const Job& job) { return job.refused == kNoPicturesUnder; });
    if (pass && !pass->deferred.empty()) {
        std::set<fs::path::string_type> deferred;
        for (const std::string& path : pass->deferred) deferred.insert(pathKey(nativePath(path)));
        const auto isDeferred = [&](const std::string& path) { return deferred.count(pathKey(nativePath(path))) != 0; };
        allJobs = jobs;
        std::erase_if(jobs, [&](const Job& job) { return isDeferred(job.picture) || (!job.mask.empty() && isDeferred(job.mask)); });
    }
    Board board(options, jobs);
    board.start = started;
    board.pass = pass;
    if (!options.outDir.empty()) {
        if (recordRead || (!recordOpened && recordWhy.empty())) {
            board.record = &runRecord;  // (a dry run where there is none yet knows nothing)
        } else {
            printText(stderr, "qivtool %s: the record of the runs into %s cannot be %s: %s\n", command,
                      printableText(options.outDir).c_str(), recordOpened ? "read" : "made",
                      printableText(recordWhy).c_str());
            return 1;
        }
        if (recordRead && !runRecord.trusted && (!pass || pass->first))
            printText(stderr, "qivtool %s: the record %s is not believed (%s): its results are made again, none is "
                      "removed, and this run's record takes its place\n", command,
                      printableText(runRecord.path).c_str(), printableText(runRecord.distrust).c_str());
        // Masks the record paired that this run would not: said, and
        // nothing converted, rather than results made without their alpha.
        if (recordRead && runRecord.trusted && !options.maskSuffixGiven) {
            std::string suffix, example;
            if (maskPairingForgotten(runRecord, jobs, suffix, example)) {
                printText(stderr, "qivtool %s: the record in %s paired masks by a suffix (%s), which this run does not "
                          "give: pass --mask-suffix %s to pair them again, or --mask-suffix '' to pair none; nothing "
                          "converted\n", command, printableText(options.outDir).c_str(), printableText(example).c_str(),
                          suffix.empty() ? "SUFFIX" : printableText(suffix).c_str());
                return 2;
            }
        }
        findStaleResults(board, allJobs.empty() ? jobs : allJobs);
    }
    if (!pass || pass->first) printPassedOver(board, passed);
    board.progress = !pass && isTerminal(stderr) && !options.noProgress;
    board.linesOnScreen = isTerminal(stdout);
    if (board.progress) board.escapes = enableTerminalEscapes(stderr);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // -j threads convert, by default one a core; the committer beside them
    // waits on the disk most of the time and takes no core of its own.
    const std::size_t threadsAtWork = options.jobs > 0 ? static_cast<std::size_t>(options.jobs) : cores;
    const std::size_t workers = std::max<std::size_t>(1, std::min<std::size_t>(jobs.size(), threadsAtWork));
    // Workers convert; one committer makes their results durable and names
    // them a group at a time (one flush for a group, not two for each file)
    // while the workers go on. A group is due when it has waited briefly,
    // so that the lines follow the work, or when it holds its share of the
    // descriptors; a worker waits while the group is full.
    board.recording = board.record && !options.dryRun;
    Committer committer(board);
    startOutputGroup(committer.filling, 2);  // the group filling and the one being committed
    std::thread committing([&] { commitAll(committer); });
    // What the record says is up to date is settled first, on every thread
    // (nothing is being committed yet): 1, or 2 where its line is to be
    // written anew.
    std::vector<unsigned char> settled(options.update && board.record ? jobs.size() : 0);
    std::vector<const RecordEntry*> recordedFor(settled.size());
    std::vector<RecordEntry> rewritten(settled.size());  // where settled is 2
    if (!settled.empty()) {
        std::atomic<std::size_t> next{0};
        const std::string shaping = shapingOptions(options);
        const auto settle = [&] {
            StampReader stamps;  // each thread's own
            for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) {
                bool rewrite = false;
                recordedFor[i] = upToDateEntry(shaping, options.outDir, jobs[i], *board.record, stamps, rewritten[i], rewrite);
                settled[i] = recordedFor[i] ? (rewrite ? 2 : 1) : 0;
            }
        };
        std::vector<std::thread> threads;
        for (std::size_t t = 1; t < std::min(jobs.size(), threadsAtWork); ++t) threads.emplace_back(settle);
        settle();
        for (std::thread& t : threads) t.join();
    }
    std::vector<RecordEntry> refreshed;  // under the board's lock
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        // After an interrupt no picture is begun; what is written is still
        // committed.
        // The worker's own, never a thread_local: a MinGW thread can destroy
        // one after its storage is freed, and read garbage as it exits.
        fs::path lastFolder;
        for (std::size_t i; interruptReceived() == 0 && (i = next.fetch_add(1)) < jobs.size();) {
            Written w;
            if (!settled.empty() && settled[i]) {
                w.index = i;
                settleUpToDate(*recordedFor[i], w);
                if (settled[i] == 2 && board.recording) {
                    // Its files as they are now: new stamps of the same
                    // bytes, or checksums no longer needed.
                    std::lock_guard<std::mutex> held(board.lock);
                    refreshed.push_back(std::move(rewritten[i]));
                }
            } else {
                w = writeOneGuarded(options, jobs[i], i, board.recording, board.pass != nullptr, lastFolder);
            }
            if (!w.file) {
                settleOutcome(board, i, std::move(w.outcome));
                continue;
            }
            std::unique_lock<std::mutex> held(committer.lock);
            committer.changed.wait(held, [&] { return committer.filling.files.size() < committer.filling.limit; });
            addToOutputGroup(committer.filling, *w.file, w.start);
            committer.items.push_back(std::move(w));
            committer.changed.notify_all();
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(work);
    work();
    for (std::thread& t : threads) t.join();
    {
        std::lock_guard<std::mutex> held(committer.lock);
        committer.finished = true;
        committer.changed.notify_all();
    }
    committing.join();
    if (board.progress && board.done > 0) {
        std::lock_guard<std::mutex> held(board.lock);
        drawProgress(board, true);
    }
    if (board.recording) {
        // The lines of up-to-date results whose checksums are no longer
        // needed, at once; then the record made compact where it has grown.
        std::string why;
        if (!refreshed.empty() && !restampRunRecord(runRecord, refreshed, why)) recordFailed(board, why);
        if (!compactRunRecord(runRecord, why)) recordFailed(board, why);
    }
    releaseRunRecord(runRecord);  // the next run's turn
    if (!options.dryRun) trimResultCache({options.cache, options.cacheMost});
    const bool depended = options.depfile.empty() || options.dryRun || writeRunDepfile(options, jobs, std::move(folders));
    // One picture says all in its line; --quiet shows failures alone.
    if (!pass && ((jobs.size() > 1 && !options.quiet) || options.json || interruptReceived() != 0)) printSummary(board);
    // A report that could not be written is a failure: a pipeline would
    // read nothing, or half.
    bool reported = true;
    if (!flushText(stdout) || std::ferror(stdout)) {
        const int error = standardOutputError();
        printText(stderr, "qivtool convert: standard output could not be written: %s\n",
                  error != 0 ? std::strerror(error) : "a write failed");
        reported = false;
    }
    if (std::fflush(stderr) != 0 || std::ferror(stderr)) reported = false;
    // Interrupted: the caller ends as the interrupt would have ended it.
    return reported && depended && board.recordError.empty() && board.failed == 0 && board.done == jobs.size() ? 0 : 1;
}
