// `qivtool info`: what TGA, BMP, PNG and QIV files are, and whether and why
// not the tools read them; a lint for a tree of pictures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct InfoOptions {
    std::vector<std::string> files;  // files and folders
    bool follow = false;             // walk the folders symbolic links lead to
    int jobs = 0;                    // threads at work; 0: one a core
    std::uint64_t maxPixels = 0;     // a larger picture is not read; 0: no limit
    bool json = false;               // one JSON object a file
    bool problems = false;           // only the files that are not fine
    std::string maskSuffix;          // masks checked against their pictures
};

// One line (or JSON object) a file on standard output, in the order given
// (a folder's files sorted), whatever the threads. Exit status 0, or 1 when
// a file is not read (or, with a mask suffix, a mask does not fit its
// picture).
int describeFiles(const InfoOptions& options);
