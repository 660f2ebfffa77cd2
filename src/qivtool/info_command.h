// `qivtool info`: what TGA, BMP and QIV files are, and whether and why not
// the tools read them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct InfoOptions {
    std::vector<std::string> files;  // files and folders
    bool follow = false;             // walk the folders symbolic links lead to
    int jobs = 0;                    // threads at work; 0: one a core
    std::uint64_t maxPixels = 0;     // a larger picture is not read; 0: no limit
};

// One line a file on standard output, in the order given (a folder's files
// sorted), whatever the threads. Exit status 0, or 1 when a file cannot be
// read or is of no kind the tools know.
int describeFiles(const InfoOptions& options);
