#include "app/qivtool_convert.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <unordered_set>
#include <memory>
#include <mutex>
#include <thread>

#include "convert/picture_file.h"
#include "convert/qiv_writer.h"
#include "platform/console.h"
#include "platform/interrupts.h"
#include "platform/native_path.h"
#include "platform/output_file.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

struct Job {
    std::string picture;
    std::string mask;    // empty: none
    PictureKind pictureKind = PictureKind::Unknown;
    PictureKind maskKind = PictureKind::Unknown;
    std::string result;
    std::string refused;  // set when the job is known to fail before it runs
};

struct Outcome {
    bool finished = false;  // recorded, converted or not
    bool converted = false;
    std::int32_t width = 0;
    std::int32_t height = 0;
    PictureKind kind = PictureKind::Unknown;
    std::uint64_t bytes = 0;
    double milliseconds = 0;
    std::string error;
};

// The endings of the pictures a folder is walked for, as a mask may have them.
constexpr const char* kPictureEndings[] = {".tga", ".TGA", ".bmp", ".BMP", ".dib", ".DIB"};

bool isPictureName(const fs::path& path) {
    const PictureKind kind = pictureKindByName(utf8Path(path));
    return kind == PictureKind::Tga || kind == PictureKind::Bmp;
}

// The kind the request names (--type), else the file's name says, else its content.
PictureKind kindOf(const std::string& path, const std::string& type) {
    if (type == "tga") return PictureKind::Tga;
    if (type == "bmp") return PictureKind::Bmp;
    const PictureKind byName = pictureKindByName(path);
    return byName == PictureKind::Unknown ? pictureKindByContent(path) : byName;
}

// Whether a file is there: in the files a walk found, where it is given,
// else on the disk.
bool isFile(const fs::path& path, const std::unordered_set<fs::path::string_type>* found) {
    if (found) return found->count(path.native()) != 0;
    std::error_code ignored;
    return fs::is_regular_file(path, ignored);
}

// The mask that goes with `picture` by the suffix: <stem><suffix> with a
// TGA or BMP ending, beside it.
std::string maskBySuffix(const fs::path& picture, const std::string& suffix,
                         const std::unordered_set<fs::path::string_type>* found = nullptr) {
    if (suffix.empty()) return {};
    for (const char* ending : kPictureEndings) {
        const fs::path candidate = picture.parent_path() / nativePath(utf8Path(picture.stem()) + suffix + ending);
        if (isFile(candidate, found)) return utf8Path(candidate);
    }
    return {};
}

// Whether `file` is the mask of another picture beside it.
bool isMaskOfAnother(const fs::path& file, const std::string& suffix, const std::unordered_set<fs::path::string_type>& found) {
    if (suffix.empty()) return false;
    const std::string stem = utf8Path(file.stem());
    if (stem.size() <= suffix.size() || stem.compare(stem.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string base = stem.substr(0, stem.size() - suffix.size());
    for (const char* ending : kPictureEndings)
        if (isFile(file.parent_path() / nativePath(base + ending), &found)) return true;
    return false;
}

fs::path withQivEnding(fs::path path) {
    path.replace_extension(".qiv");
    return path;
}

// The pictures to convert, in a stable order, or a usage error.
bool planJobs(const ConvertOptions& options, std::vector<Job>& jobs, std::string& usage) {
    const bool single = options.paths.size() == 1;
    // Each kind is told once, here, not again by the workers.
    const auto job = [&](std::string picture, std::string mask, std::string result) {
        Job j;
        j.pictureKind = kindOf(picture, options.type);
        if (!mask.empty()) j.maskKind = kindOf(mask, options.type);
        j.picture = std::move(picture);
        j.mask = std::move(mask);
        j.result = std::move(result);
        return j;
    };
    for (const std::string& given : options.paths) {
        const fs::path path = nativePath(given);
        std::error_code error;
        if (fs::is_directory(path, error)) {
            if (!options.output.empty() || !options.mask.empty()) {
                usage = "-o and --mask name one picture's result and mask; " + given + " is a folder";
                return false;
            }
            // The walk's files, then the pictures among them (masks by the
            // files found, not by asking the disk again).
            std::vector<fs::path> all;
            std::unordered_set<fs::path::string_type> files;
            for (fs::recursive_directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
                if (it->is_regular_file(error) && isPictureName(it->path())) {
                    all.push_back(it->path());
                    files.insert(it->path().native());
                }
            }
            if (error) {
                usage = given + ": " + error.message();
                return false;
            }
            std::vector<fs::path> found;
            for (const fs::path& file : all)
                if (!isMaskOfAnother(file, options.maskSuffix, files)) found.push_back(file);
            std::sort(found.begin(), found.end());
            for (const fs::path& picture : found) {
                const fs::path relative = picture.lexically_relative(path);
                const fs::path result = options.outDir.empty() ? withQivEnding(picture)
                                                                : nativePath(options.outDir) / withQivEnding(relative);
                jobs.push_back(
                    job(utf8Path(picture), maskBySuffix(picture, options.maskSuffix, &files), utf8Path(result)));
            }
            continue;
        }
        std::string result = options.output;
        if (!single || result.empty()) {
            const fs::path name = withQivEnding(path.filename());
            result = utf8Path(options.outDir.empty() ? withQivEnding(path) : nativePath(options.outDir) / name);
        }
        jobs.push_back(job(given, !options.mask.empty() ? options.mask : maskBySuffix(path, options.maskSuffix), result));
        if (jobs.back().pictureKind == PictureKind::Unknown && fs::exists(path, error)) {
            usage = "cannot tell whether " + given +
                    " is a TGA or a BMP picture: name it .tga, .bmp or .dib, or give a file of one of these kinds";
            return false;
        }
    }
    if (!single && (!options.output.empty() || !options.mask.empty())) {
        usage = "-o and --mask name one picture's result and mask: give one picture, or use --out-dir and --mask-suffix";
        return false;
    }
    // Two pictures (hero.tga and hero.bmp) would make one result.
    std::map<std::string, std::size_t> byResult;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const std::string key = utf8Path(nativePath(jobs[i].result).lexically_normal());
        const auto [at, fresh] = byResult.emplace(key, i);
        if (!fresh) jobs[i].refused = "its result " + jobs[i].result + " is also " + jobs[at->second].picture + "'s";
    }
    return true;
}

// A picture written into its result file, not yet committed.
struct Written {
    std::size_t index = 0;
    Outcome outcome;
    std::unique_ptr<OutputFile> file;  // none when the picture failed already
    Clock::time_point start;
};

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Written writeOne(const Job& job, std::size_t index) {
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
    outcome.kind = job.pictureKind;
    SourceImage picture, mask;
    std::string why;
    if (!loadPicture(outcome.kind, job.picture.c_str(), picture, &why)) return fail(why);
    outcome.width = picture.width;
    outcome.height = picture.height;
    if (!job.mask.empty()) {
        if (!loadPicture(job.maskKind, job.mask.c_str(), mask, &why)) return fail("its mask " + job.mask + ": " + why);
        if (mask.width != picture.width || mask.height != picture.height)
            return fail("its mask " + job.mask + " is " + std::to_string(mask.width) + " x " +
                        std::to_string(mask.height) + ", the picture " + std::to_string(picture.width) + " x " +
                        std::to_string(picture.height));
    }
    // The result's folder is made when missing (a worker's results mostly
    // go where its last one went).
    thread_local fs::path lastFolder;
    const fs::path folder = nativePath(job.result).parent_path();
    std::error_code error;
    if (!folder.empty() && folder != lastFolder && !fs::is_directory(folder, error) &&
        !fs::create_directories(folder, error) && error)
        return fail("its result's folder " + utf8Path(folder) + " cannot be made: " + error.message());
    lastFolder = folder;
    w.file = std::make_unique<OutputFile>();
    if (writeQivUncommitted(picture, job.mask.empty() ? nullptr : &mask, job.result.c_str(), *w.file, &why) !=
        QivWrite::Written) {
        w.file.reset();
        return fail(job.result + ": " + why);
    }
    outcome.bytes = w.file->size;
    outcome.milliseconds = millisecondsSince(w.start);
    return w;
}

std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

std::string durationText(double seconds) {
    char text[32];
    const long whole = static_cast<long>(seconds + 0.5);
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

// What the run shows as it goes, under one lock.
struct Board {
    Board(const ConvertOptions& o, const std::vector<Job>& j) : options(o), jobs(j), outcomes(j.size()) {}
    const ConvertOptions& options;
    const std::vector<Job>& jobs;
    std::vector<Outcome> outcomes;
    std::size_t done = 0;
    std::size_t failed = 0;
    std::uint64_t bytes = 0;
    bool progress = false;
    bool progressShown = false;
    Clock::time_point start = Clock::now();
    Clock::time_point lastProgress{};
    std::mutex lock;
};

void clearProgress(Board& board) {
    if (!board.progressShown) return;
    std::fputs("\r\x1b[K", stderr);
    board.progressShown = false;
}

void showProgress(Board& board, const std::string& current) {
    const Clock::time_point now = Clock::now();
    if (board.done < board.jobs.size() && now - board.lastProgress < std::chrono::milliseconds(100)) return;
    board.lastProgress = now;
    const double seconds = std::chrono::duration<double>(now - board.start).count();
    const double rate = seconds > 0 ? static_cast<double>(board.bytes) / 1e6 / seconds : 0;
    const double left = board.done > 0 ? seconds / static_cast<double>(board.done) *
                                             static_cast<double>(board.jobs.size() - board.done)
                                       : 0;
    std::string name = current;
    if (name.size() > 40) name = "..." + name.substr(name.size() - 37);
    std::fprintf(stderr, "\r\x1b[K%zu/%zu %3d%% %s %.1f MB/s %s left", board.done, board.jobs.size(),
                 static_cast<int>(100 * board.done / std::max<std::size_t>(1, board.jobs.size())), name.c_str(), rate,
                 durationText(left).c_str());
    std::fflush(stderr);
    board.progressShown = true;
}

void printOutcome(const Board& board, const Job& job, const Outcome& outcome) {
    if (board.options.json) {
        std::printf("{\"path\": %s, \"mask\": %s, \"result\": %s, \"width\": %d, \"height\": %d, \"format\": %s, "
                    "\"bytes\": %llu, \"milliseconds\": %.3f, \"error\": %s}\n",
                    jsonString(job.picture).c_str(), job.mask.empty() ? "null" : jsonString(job.mask).c_str(),
                    jsonString(job.result).c_str(), outcome.width, outcome.height,
                    jsonString(pictureKindName(outcome.kind)).c_str(), static_cast<unsigned long long>(outcome.bytes),
                    outcome.milliseconds, outcome.converted ? "null" : jsonString(outcome.error).c_str());
    } else if (outcome.converted) {
        if (!board.options.quiet)
            std::printf("converted %s -> %s (%d x %d, %llu bytes)\n", job.picture.c_str(), job.result.c_str(),
                        outcome.width, outcome.height, static_cast<unsigned long long>(outcome.bytes));
    } else {
        std::printf("failed %s: %s\n", job.picture.c_str(), outcome.error.c_str());
    }
    std::fflush(stdout);
}

void record(Board& board, std::size_t index, Outcome outcome) {
    std::lock_guard<std::mutex> held(board.lock);
    board.done += 1;
    board.failed += outcome.converted ? 0 : 1;
    board.bytes += outcome.bytes;
    if (board.progress) clearProgress(board);
    printOutcome(board, board.jobs[index], outcome);
    board.outcomes[index] = std::move(outcome);
    board.outcomes[index].finished = true;
    if (board.progress) showProgress(board, board.jobs[index].picture);
}

void printSummary(Board& board) {
    if (board.progress) clearProgress(board);
    std::FILE* out = board.options.json ? stderr : stdout;
    const double seconds = std::chrono::duration<double>(Clock::now() - board.start).count();
    const std::size_t notStarted = board.jobs.size() - board.done;
    std::string tail;
    if (interruptReceived() != 0) tail = ", interrupted";
    if (notStarted > 0) tail += ", " + std::to_string(notStarted) + " not started";
    std::fprintf(out, "qivtool: converted %zu of %zu pictures, %zu failed, %s in %.2f s%s\n",
                 board.done - board.failed, board.jobs.size(), board.failed, megabytes(board.bytes).c_str(), seconds,
                 tail.c_str());
    for (std::size_t i = 0; i < board.jobs.size(); ++i) {
        if (board.outcomes[i].finished && !board.outcomes[i].converted)
            std::fprintf(out, "  failed %s: %s\n", board.jobs[i].picture.c_str(), board.outcomes[i].error.c_str());
    }
    std::fflush(out);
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
        for (std::size_t k = 0; k < items.size(); ++k) {
            Written& w = items[k];
            if (!committed[k]) {
                w.outcome.error = c.board.jobs[w.index].result + ": " + w.file->error;
                w.outcome.bytes = 0;
            }
            w.outcome.converted = committed[k];
            w.file.reset();
            record(c.board, w.index, std::move(w.outcome));
        }
        held.lock();
    }
}

}  // namespace

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        // The length of a well-formed UTF-8 sequence starting here, or 0.
        std::size_t length = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        for (std::size_t k = 1; k < length; ++k)
            if (i + k >= n || (p[i + k] & 0xC0) != 0x80) length = 0;
        if (length == 3 && ((c == 0xE0 && p[i + 1] < 0xA0) || (c == 0xED && p[i + 1] >= 0xA0))) length = 0;
        if (length == 4 && ((c == 0xF0 && p[i + 1] < 0x90) || (c == 0xF4 && p[i + 1] >= 0x90))) length = 0;
        char escape[8];
        if (length == 0) {
            std::snprintf(escape, sizeof escape, "\\udc%02x", c);
            out += escape;
            i += 1;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            i += 1;
        } else if (c < 0x20) {
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
            i += 1;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out + "\"";
}

int convertPictures(const ConvertOptions& options) {
    std::vector<Job> jobs;
    std::string usage = options.paths.empty() ? "no picture given" : "";
    if (!usage.empty() || !planJobs(options, jobs, usage)) {
        std::fprintf(stderr, "qivtool convert: %s\n", usage.c_str());
        return 2;
    }
    Board board(options, jobs);
    board.progress = isTerminal(stderr);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // -j threads at work: one of them commits (beside the only converting
    // one at -j 1), the others convert. Measured: a third thread converting
    // beside two adds only contention over the folders.
    const std::size_t threadsAtWork = options.jobs > 0 ? static_cast<std::size_t>(options.jobs) : cores;
    const std::size_t workers = std::min<std::size_t>(jobs.size(), threadsAtWork > 1 ? threadsAtWork - 1 : 1);
    // Workers convert; one committer makes their results durable and names
    // them a group at a time (one flush for a group, not two for each file)
    // while the workers go on. A group is due when it has waited briefly,
    // so that the lines follow the work, or when it holds its share of the
    // descriptors; a worker waits while the group is full.
    Committer committer(board);
    startOutputGroup(committer.filling, 2);  // the group filling and the one being committed
    std::thread committing([&] { commitAll(committer); });
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        // After an interrupt no picture is begun; what is written is still
        // committed.
        for (std::size_t i; interruptReceived() == 0 && (i = next.fetch_add(1)) < jobs.size();) {
            Written w = writeOne(jobs[i], i);
            if (!w.file) {
                record(board, i, std::move(w.outcome));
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
    // One picture says all in its line; --quiet shows failures alone.
    if ((jobs.size() > 1 && !options.quiet) || options.json || interruptReceived() != 0) printSummary(board);
    // Interrupted: the caller ends as the interrupt would have ended it.
    return board.failed == 0 && board.done == jobs.size() ? 0 : 1;
}
