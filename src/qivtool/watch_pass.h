// What a pass of `qivtool watch` asks of a run of convert, and what the
// run tells it back.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

struct RunRecord;

// One pass of `qivtool watch`: convert --update over its paths, with the
// lines a watch prints (results made, failures, results removed; not what
// is up to date; no summary).
struct WatchPass {
    bool first = false;  // the first pass
    // Pictures and masks still being written: their pictures wait for a
    // later pass (and their results are not stale meanwhile). Compared by
    // pathKey, however the run and the watch spell them.
    std::vector<std::string> deferred;
    // Failures are held here, not printed: the watch prints those whose
    // files did not change meanwhile, and tries the others again.
    struct Failure {
        std::string picture, mask;
        std::string why;   // the reason, as the line says it
        std::string text;  // the line (or JSON row), its line end included
    };
    std::vector<Failure> failures;
    // Results whose pictures are gone (kept): each said once, on the pass
    // that finds it so (`staleBefore`: said by earlier passes; `staleNow`:
    // this pass's, for the next).
    std::set<std::string> staleBefore, staleNow;
    // A pass of the pictures changed alone (the run's paths are those
    // pictures, its base the folder watched): only the results `goneKeys`
    // names (their pictures deleted) may be stale, nothing else is looked at.
    bool partial = false;
    std::set<std::string> goneKeys;
    std::size_t converted = 0, removed = 0;
    // The watch's record, kept from pass to pass (its file closed between
    // them): each pass reads only the lines added since the last.
    RunRecord* record = nullptr;
};
