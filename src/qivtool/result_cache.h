// The cache of results (--cache DIR, QIVTOOL_CACHE): results stored by what
// makes them (the digests of the picture and the mask, the options that
// shape the bytes, the result format), shared by runs and machines, as a
// compiler cache is. A hit makes the result from the stored bytes, written
// and committed as any result, without converting.
//
// Its promises, for many writers at once on a local or network folder:
// - an entry is written whole under a name of its own, then renamed into
//   place: a reader sees an entry whole or not at all, and needs no lock;
// - every entry is checked by its digest as it is read: a damaged one is a
//   miss, and is removed;
// - trimming (--cache-max) removes the entries used least recently, and
//   temporary files only once they are a day old: never what another live
//   run is writing.
// Entries are not flushed to the disk: one lost to a power cut is a miss.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#include "convert/content_digest.h"
#include "convert/qiv_writer.h"

struct OutputFile;
struct SourceImage;

struct ResultCache {
    std::string folder;     // empty: no cache
    std::uint64_t most = 0;  // bytes the entries may take; 0: no bound
};

// An entry found: its file, open where its result's bytes begin, and what
// they make.
struct CachedResult {
    std::string path;
    std::ifstream in;
    std::uint64_t bytes = 0;
    ContentDigest digest;
    std::int32_t width = 0, height = 0;
    std::string kind, order;
};

// The key of a result: from the digests of its picture and its mask (none:
// unknown), the options that shape its bytes and the result format.
std::string resultCacheKey(const ContentDigest& picture, const ContentDigest* mask, const std::string& shaping,
                           int format);

// The entry for `key`, where the cache holds one whose header holds.
bool findCachedResult(const ResultCache& cache, const std::string& key, CachedResult& found);

// Writes the entry's result into `file`, created for `path` as a result of
// `picture` and `mask` is (uncommitted), its bytes checked against the
// entry's digest as they go, its rows' checks in `checks`. False (and the
// entry removed where its bytes do not hold) for a miss.
bool writeCachedResult(CachedResult& found, const SourceImage& picture, const SourceImage* mask,
                       const char* path, OutputFile& file, QivRowChecks& checks, std::string& why);

// Stores the result at `resultPath` (committed, `digest` its bytes') as
// the entry for `key`; an entry already there stays. Failures are a later
// miss, nothing more.
void storeCachedResult(const ResultCache& cache, const std::string& key, const std::string& resultPath,
                       const ContentDigest& digest, const std::string& kind, const std::string& order);

// Removes the least recently used entries until the rest fit `most`.
void trimResultCache(const ResultCache& cache);

// "500M", "20G", "1048576": bytes; false for anything else.
bool parseCacheSize(const std::string& text, std::uint64_t& bytes);
