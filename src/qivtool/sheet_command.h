// `qivtool sheet`: a look at a whole batch. One self-contained page for QIV
// files and folders of them: a thumbnail of each result over a
// checkerboard, what the run's record knows of it, and its problems marked
// and counted; the thumbnails (PNG, at most 256 pixels a side) in a folder
// beside the page, made again only for results that changed.
#pragma once

#include <string>
#include <vector>

struct SheetOptions {
    std::vector<std::string> paths;  // QIV files, and folders to walk for them
    std::string output;              // the page; its thumbnails go in <page without .html>_files/
    std::string order;               // "bgra" or "rgba" for every result; empty: the record's, else bgra
    std::string maskSuffix;          // a result named so is a mask that did not pair
    int jobs = 0;                    // threads at work; 0: one a core
};

// Exit status 0 when the page was written (whatever problems it marks), 1
// when it could not be, 2 for a command line that cannot be carried out.
int makeSheet(const SheetOptions& options);
