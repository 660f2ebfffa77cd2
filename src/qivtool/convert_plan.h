// What `qivtool convert` is asked to do, turned into one job a path: the
// pictures with their masks and results, and every path that cannot be a
// picture with the reason.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/pixel_limit.h"

struct ConvertOptions {
    std::vector<std::string> paths;  // pictures and folders
    std::string filesFrom;           // a list of more paths, one a line; "-": standard input
    bool nulSeparated = false;       // the list's paths end in NUL bytes, not at line ends
    std::string mask;                // one picture's mask
    std::string output;              // one picture's result
    std::string outDir;              // where results go, the folders' trees mirrored
    std::string base;                // with outDir: results mirror the paths relative to this folder
    std::string maskSuffix;          // hero.tga's mask is hero<suffix>.tga (or another picture ending)
    bool maskSuffixGiven = false;    // --mask-suffix was given (perhaps empty: pair none)
    std::string cache;               // the cache of results shared by runs (--cache, QIVTOOL_CACHE); empty: none
    std::uint64_t cacheMost = 0;     // bytes the cache may take (--cache-max); 0: no bound
    std::string order;               // "bgra" or "rgba" for every result; empty: each picture's own
    std::string type;                // a --type keyword ("png", ...) for every picture and mask; empty: decided for each file
    int jobs = 0;                    // threads at work; 0: one a core
    std::uint64_t maxPixels = kDefaultMaxPixels;  // a larger picture is refused at its header; 0: no limit
    bool follow = false;             // walk the folders symbolic links lead to, each folder once
    bool update = false;             // skip a picture whose record says its result is up to date
    bool prune = false;              // remove the results the record made whose pictures are gone
    std::string depfile;             // a Make/Ninja dependency file for the run
    double lockWait = -1;            // seconds to wait for another run's lock on the record; < 0: until it comes
    int shardIndex = 0;              // with shardCount: this run takes share shardIndex (1 to shardCount)
    int shardCount = 0;              // 0: every picture
    bool dryRun = false;             // say what would be done; touch nothing
    bool quiet = false;              // failures only
    bool noProgress = false;         // no progress line, even on a terminal
    bool json = false;               // one JSON object a picture
};

// The failure of a folder given that holds no pictures.
constexpr const char* kNoPicturesUnder = "no pictures under this folder";

struct Job {
    std::string picture;  // or the folder, list or other path that is refused
    std::string mask;     // empty: none
    std::string result;   // empty for a path refused before it is a picture
    std::string key;      // with --out-dir: the result relative to it, '/' between names
    std::string refused;  // set when the job is known to fail before it runs
};

// A folder a walk found and did not walk (a link not followed): a line,
// not a failure.
struct PassedOver {
    std::string path;
    std::string why;
};

// The jobs, in the order the paths were given (a folder's files sorted),
// or false with `usage` saying what is wrong with the command line.
// `folders` gets every folder listed (walked, or looked in for masks);
// `passed`, the folders passed over in this run's share.
bool planJobs(const ConvertOptions& options, std::vector<Job>& jobs, std::string& usage,
              std::vector<std::string>* folders = nullptr, std::vector<PassedOver>* passed = nullptr);

// Whether `file` is a mask under `suffix`: its stem ends in the suffix, in
// any case (as endings are matched), after at least one character. Then
// `picture` is where its picture is looked up: the path without its ending
// and without the suffix.
bool maskedStem(const std::filesystem::path& file, const std::filesystem::path::string_type& suffix,
                std::filesystem::path::string_type& picture);

// Which of `count` shares (1 to count) a picture belongs to, by its key:
// its result relative to --out-dir, else its path as given.
int shareOf(const std::string& key, int count);
