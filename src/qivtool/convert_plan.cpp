#include "qivtool/convert_plan.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "qivtool/picture_walk.h"
#include "convert/picture_kinds.h"
#include "platform/folders.h"
#include "platform/native_path.h"

namespace fs = std::filesystem;

namespace {

// Where the list's paths come from, closed when done (not standard input).
struct ListFile {
    std::FILE* file = nullptr;
    bool owned = false;
    ~ListFile() {
        if (owned && file) std::fclose(file);
    }
};

std::FILE* openForReading(const std::string& path) {
#ifdef _WIN32
    return _wfopen(nativePath(path).c_str(), L"rb");
#else
    return std::fopen(path.c_str(), "rb");
#endif
}

// The paths of --files-from, or false with the reason.
bool readList(const ConvertOptions& options, std::vector<std::string>& paths, std::string& why) {
    ListFile list;
    if (options.filesFrom == "-") {
        list.file = stdin;
    } else {
        list.file = openForReading(options.filesFrom);
        list.owned = true;
        if (!list.file) {
            why = "the list cannot be read: " + std::string(std::strerror(errno));
            return false;
        }
    }
    const char end = options.nulSeparated ? '\0' : '\n';
    std::string path;
    char buffer[1 << 16];
    for (;;) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, list.file);
        for (std::size_t i = 0; i < n; ++i) {
            if (buffer[i] != end) {
                path += buffer[i];
                continue;
            }
            // A line's end may be CR LF; a name that ends in CR needs -0.
            if (!options.nulSeparated && !path.empty() && path.back() == '\r') path.pop_back();
            if (!path.empty()) paths.push_back(std::move(path));
            path.clear();
        }
        if (n < sizeof buffer) break;
    }
    if (std::ferror(list.file)) {
        why = "the list cannot be read to its end: " + std::string(std::strerror(errno));
        return false;
    }
    if (!options.nulSeparated && !path.empty() && path.back() == '\r') path.pop_back();
    if (!path.empty()) paths.push_back(std::move(path));
    return true;
}

using PathText = fs::path::string_type;

// Where the last name of a path begins.
std::size_t nameStart(const PathText& text) {
#ifdef _WIN32
    const std::size_t separator = text.find_last_of(L"/\\:");
#else
    const std::size_t separator = text.rfind('/');
#endif
    return separator == PathText::npos ? 0 : separator + 1;
}

// The path without its name's ending, as (folder / stem) spells it: where
// the masks of a picture and the picture of a mask are looked up.
PathText withoutEnding(const fs::path& file) {
    const PathText& text = file.native();
    const std::size_t from = nameStart(text);
    const std::size_t dot = text.rfind('.');
    // A name that begins with its only dot (".hidden"), "." and ".." have no ending.
    if (dot == PathText::npos || dot <= from || (dot == from + 1 && text.size() == from + 2 && text[from] == '.'))
        return text;
    return text.substr(0, dot);
}

// How a picture ending is preferred where a mask has several (hero_a.tga
// and hero_a.png): as the table of kinds ranks them.
int endingRank(const fs::path& path) { return maskEndingRank(utf8Path(path.extension())); }

// Whether `text` ends in `suffix`, letters of any case (as endings are
// matched), leaving a name of at least one character before it.
bool endsInSuffix(const PathText& text, std::size_t from, const PathText& suffix) {
    if (suffix.empty() || text.size() - from <= suffix.size()) return false;
    const std::size_t at = text.size() - suffix.size();
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        auto a = text[at + i], b = suffix[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<decltype(a)>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<decltype(b)>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}


// The picture files by folder and stem, where masks are looked up: the
// files a walk found, and the folders of the files given, listed once.
struct Siblings {
    PathText suffix;
    std::unordered_map<PathText, std::vector<fs::path>> byStem;   // (folder / stem) -> its files
    std::unordered_map<PathText, std::vector<fs::path>> masksOf;  // a picture's (folder / stem) -> its masks
    std::set<fs::path::string_type> listed;
    std::vector<std::string>* folders = nullptr;  // where every folder listed is noted

    void add(const fs::path& file) {
        byStem[withoutEnding(file)].push_back(file);
        PathText picture;
        if (maskedStem(file, suffix, picture)) masksOf[picture].push_back(file);
    }

    void list(const fs::path& folder) {
        if (!listed.insert(folder.native()).second) return;
        if (folders) folders->push_back(utf8Path(folder.empty() ? fs::path(".") : folder));
        std::vector<FolderEntry> entries;
        std::string ignored;
        listFolder(folder.empty() ? "." : utf8Path(folder), entries, ignored);
        for (const FolderEntry& entry : entries) {
            if (!isPictureName(entry.name)) continue;
            const fs::path file = folder / nativePath(entry.name);
            EntryType type = entry.type;
            if (type == EntryType::Link && !followLink(utf8Path(file), type)) continue;
            if (type == EntryType::File) add(file);
        }
    }

    // The picture file named `key` (folder / stem) with a picture ending, or empty.
    fs::path find(const PathText& key) const {
        const auto at = byStem.find(key);
        if (at == byStem.end()) return {};
        const fs::path* best = nullptr;
        for (const fs::path& file : at->second)
            if (!best || endingRank(file) < endingRank(*best) || (endingRank(file) == endingRank(*best) && file < *best))
                best = &file;
        return best ? *best : fs::path();
    }

    // The masks of the picture named `key` (folder / stem), sorted.
    std::vector<fs::path> masks(const PathText& key) const {
        const auto at = masksOf.find(key);
        if (at == masksOf.end()) return {};
        std::vector<fs::path> found = at->second;
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        return found;
    }
};

// `path` with its name's ending made .qiv (as replace_extension would), as text.
PathText qivEndingText(const fs::path& path) {
    static const PathText qiv = nativePath(".qiv").native();
    return withoutEnding(path) + qiv;
}

// `name` (relative) below `folder`, as the folder's own text spells it.
std::string below(const fs::path& folder, const PathText& name) {
#ifdef _WIN32
    return utf8Path(folder / fs::path(name));  // "C:" and its like take no separator
#else
    std::string text = folder.native();
    if (!text.empty() && text.back() != '/') text += '/';
    return text + name;  // names are bytes: the text is the path
#endif
}

// `path` made absolute against `cwd` (asked for once), without dots.
fs::path normalAbsolute(const fs::path& cwd, const fs::path& path) {
    return (path.is_absolute() ? path : cwd / path).lexically_normal();
}

// A path found or given, before it is a job.
struct Candidate {
    fs::path path;
    std::string given;    // as the user wrote it, for a path given
    fs::path relative;    // below the folder walked to find it; empty: given itself
    std::string refused;
};

}  // namespace

bool maskedStem(const fs::path& file, const PathText& suffix, PathText& picture) {
    const PathText key = withoutEnding(file);
    if (!endsInSuffix(key, nameStart(key), suffix)) return false;
    picture = key.substr(0, key.size() - suffix.size());
    return true;
}

int shareOf(const std::string& key, int count) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a: the same share on every machine
    for (const char c : key) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return count <= 1 ? 1 : static_cast<int>(hash % static_cast<std::uint64_t>(count)) + 1;
}

bool planJobs(const ConvertOptions& options, std::vector<Job>& jobs, std::string& usage,
              std::vector<std::string>* folders, std::vector<PassedOver>* passed) {
    if (!options.output.empty() && !options.outDir.empty()) {
        usage = "-o names one picture's result and --out-dir a folder for results: give one of them";
        return false;
    }
    if (!options.base.empty() && options.outDir.empty()) {
        usage = "--base says how results are laid out under --out-dir: give --out-dir too";
        return false;
    }
    if (options.nulSeparated && options.filesFrom.empty()) {
        usage = "-0 says how --files-from's list is separated: give --files-from too";
        return false;
    }
    for (const std::string& given : options.paths) {
        if (given == "-") {
            usage = "to read the paths from standard input, give --files-from - (with -0 for NUL-separated paths)";
            return false;
        }
    }
    std::vector<Candidate> candidates;
    std::vector<std::string> given;
    for (const std::string& argument : options.paths)
        if (!expandArgument(argument, given)) candidates.push_back({{}, argument, {}, "no file matches this pattern"});
    if (!options.filesFrom.empty()) {
        std::string why;
        if (!readList(options, given, why)) candidates.push_back({{}, options.filesFrom, {}, why});
    }
    if (given.empty() && candidates.empty()) {
        usage = "no picture given";
        return false;
    }
    std::error_code noFolder;
    const fs::path cwd = fs::current_path(noFolder);
    // A path given twice, by any spelling, is one path.
    if (given.size() > 1) {
        std::unordered_set<PathText> seen;
        seen.reserve(given.size());
        std::vector<std::string> once;
        for (std::string& text : given)
            if (seen.insert(normalAbsolute(cwd, nativePath(text)).native()).second) once.push_back(std::move(text));
        given.swap(once);
    }
    const bool single = given.size() == 1 && candidates.empty();
    if (!single && (!options.output.empty() || !options.mask.empty())) {
        usage = "-o and --mask name one picture's result and mask: give one picture, or use --out-dir and --mask-suffix";
        return false;
    }
    if ((options.update || options.prune) && options.outDir.empty()) {
        usage = std::string(options.update ? "--update" : "--prune") +
                " decides from the record of the runs kept in the results' folder: give --out-dir";
        return false;
    }
    const PathText suffix = nativePath(options.maskSuffix).native();
    Siblings siblings;
    siblings.suffix = suffix;
    siblings.folders = folders;
    for (const std::string& text : given) {
        const fs::path path = nativePath(text);
        std::error_code error;
        if (!isFolder(text)) {
            std::string refused;
            if (text[0] == '@' && !fs::exists(fs::symlink_status(path, error)))
                refused = "no such file (a list of paths is read with --files-from)";
            candidates.push_back({path, text, {}, refused});
            if (!options.maskSuffix.empty()) siblings.list(path.parent_path());
            continue;
        }
        if (!options.output.empty() || !options.mask.empty()) {
            usage = "-o and --mask name one picture's result and mask; " + text + " is a folder";
            return false;
        }
        std::vector<WalkFound> found;
        walkFolder(path, isPictureName, found, folders, options.follow);
        if (std::all_of(found.begin(), found.end(), [](const WalkFound& f) { return f.passedOver; }))
            candidates.push_back({path, text, {}, kNoPicturesUnder});
        for (WalkFound& f : found) {
            if (f.passedOver) {
                const std::string at = utf8Path(f.path);
                if (passed && (options.shardCount == 0 || shareOf(at, options.shardCount) == options.shardIndex))
                    passed->push_back({at, std::move(f.problem)});
                continue;
            }
            if (f.problem.empty()) siblings.add(f.path);
            candidates.push_back({std::move(f.path), {}, std::move(f.relative), std::move(f.problem)});
        }
    }

    // A mask given without its picture, whose picture sits beside it: the
    // picture is converted (with it), as if it had been given.
    const bool maskGiven = std::any_of(candidates.begin(), candidates.end(), [&](const Candidate& c) {
        PathText stem;
        return !c.given.empty() && c.refused.empty() && maskedStem(c.path, suffix, stem);
    });
    if (maskGiven) {
        std::set<fs::path> pictures;
        for (const Candidate& c : candidates) {
            PathText stem;
            if (c.refused.empty() && !maskedStem(c.path, suffix, stem))
                pictures.insert(normalAbsolute(cwd, c.path));
        }
        for (Candidate& c : candidates) {
            PathText stem;
            if (c.given.empty() || !c.refused.empty() || !maskedStem(c.path, suffix, stem)) continue;
            const fs::path picture = siblings.find(stem);
            if (picture.empty() || !pictures.insert(normalAbsolute(cwd, picture)).second) continue;
            c.given = utf8Path(picture);
            c.path = picture;
        }
    }
    // Each picture's mask, then the masks no picture takes.
    std::vector<std::string> masks(candidates.size());
    std::vector<std::string> twoMasks(candidates.size());  // the failure of a picture with more than one
    // The masks taken, by the path as found (a walk's files are found once),
    // and, asked only for a path given, by the path made absolute.
    std::unordered_set<fs::path::string_type> masksTaken;
    std::vector<fs::path> masksTakenPaths;
    std::set<fs::path> masksTakenAbsolute;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const Candidate& c = candidates[i];
        PathText stem;
        if (!c.refused.empty() || maskedStem(c.path, suffix, stem)) continue;
        if (!options.mask.empty()) {
            masks[i] = options.mask;
        } else if (!options.maskSuffix.empty()) {
            const std::vector<fs::path> found = siblings.masks(withoutEnding(c.path));
            for (const fs::path& mask : found) {
                masksTaken.insert(mask.native());
                masksTakenPaths.push_back(mask);
            }
            if (found.size() == 1) {
                masks[i] = utf8Path(found[0]);
            } else if (found.size() > 1) {
                std::string names;
                for (std::size_t m = 0; m < found.size(); ++m)
                    names += (m == 0 ? "" : m + 1 == found.size() ? " and " : ", ") + utf8Path(found[m]);
                twoMasks[i] = (found.size() == 2 ? std::string("two") : std::to_string(found.size())) + " masks for " +
                              (c.given.empty() ? utf8Path(c.path) : c.given) + ": " + names;
            }
        }
    }
    const fs::path base = options.base.empty() ? fs::path() : normalAbsolute(cwd, nativePath(options.base));
    const fs::path outDir = nativePath(options.outDir);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const Candidate& c = candidates[i];
        Job job;
        job.picture = c.given.empty() ? utf8Path(c.path) : c.given;
        job.refused = c.refused.empty() ? twoMasks[i] : c.refused;
        PathText stem;
        if (job.refused.empty() && maskedStem(c.path, suffix, stem)) {
            if (masksTaken.count(c.path.native()) != 0) continue;  // its picture's job has it
            if (!c.given.empty()) {
                if (masksTakenAbsolute.empty())
                    for (const fs::path& mask : masksTakenPaths) masksTakenAbsolute.insert(normalAbsolute(cwd, mask));
                if (masksTakenAbsolute.count(normalAbsolute(cwd, c.path)) != 0) continue;
            }
            const fs::path picture = siblings.find(stem);
            job.refused = picture.empty()
                              ? "a mask (its name ends in " + options.maskSuffix + ") whose picture " +
                                    utf8Path(fs::path(stem)) + pictureEndingsText() + " is missing"
                              : "the mask of " + utf8Path(picture) + ", which is not among the pictures given";
        }
        if (job.refused.empty()) {
            job.mask = masks[i];
            PathText inOutDir;  // the result below --out-dir
            if (single && !options.output.empty()) {
                job.result = options.output;
            } else if (options.outDir.empty()) {
                job.result = utf8Path(fs::path(qivEndingText(c.path)));
            } else if (!base.empty()) {
                const fs::path relative = normalAbsolute(cwd, c.path).lexically_relative(base);
                if (relative.empty() || *relative.begin() == "..")
                    job.refused = "not under --base " + options.base;
                else
                    inOutDir = qivEndingText(relative);
            } else if (!c.relative.empty()) {
                inOutDir = qivEndingText(c.relative);
            } else {
                inOutDir = qivEndingText(c.path.filename());
            }
            if (!inOutDir.empty()) {
                job.result = below(outDir, inOutDir);
#ifdef _WIN32
                job.key = utf8Path(fs::path(inOutDir));
                for (char& ch : job.key)
                    if (ch == '\\') ch = '/';
#else
                job.key = std::move(inOutDir);
#endif
            }
        }
        // A share of the pictures: masks go with theirs, and a path refused
        // goes with the share its name falls in.
        if (options.shardCount > 0 &&
            shareOf(job.key.empty() ? job.picture : job.key, options.shardCount) != options.shardIndex)
            continue;
        jobs.push_back(std::move(job));
    }
    // Two pictures (hero.tga and hero.bmp) would make one result.
    // (On Windows, Hero.qiv and hero.qiv are one file too.)
    std::unordered_map<PathText, std::size_t> byResult;
    byResult.reserve(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (!jobs[i].refused.empty()) continue;
#ifdef _WIN32
        const PathText key = pathKey(nativePath(jobs[i].result));
#else
        const PathText& key = jobs[i].result;  // names are bytes: one spelling, one file
#endif
        const auto [at, fresh] = byResult.emplace(key, i);
        if (!fresh) jobs[i].refused = "its result " + jobs[i].result + " is also " + jobs[at->second].picture + "'s";
    }
    return true;
}
