// `qivtool convert`: one picture, or many (files and folders), into QIV
// files, with a line for each and a summary, or JSON lines.
#pragma once

#include <string>
#include <vector>

struct ConvertOptions {
    std::vector<std::string> paths;  // pictures and folders
    std::string mask;                // one picture's mask
    std::string output;              // one picture's result
    std::string outDir;              // where results go, the folders' trees mirrored
    std::string maskSuffix;          // hero.tga's mask is hero<suffix>.tga or .bmp
    std::string type;                // "tga" or "bmp" for every picture and mask; empty: by name, else content
    int jobs = 0;                    // conversions at once; 0: one a core
    bool quiet = false;              // failures only
    bool json = false;               // one JSON object a picture
};

// Exit status 0 when every picture converted, 1 when any failed, 2 for a
// request that cannot be carried out as asked (said on standard error).
int convertPictures(const ConvertOptions& options);

// `text` as a JSON string, quotes included. Bytes that are not UTF-8 (a
// Latin-1 name on Linux) are written as the escapes \udc80 to \udcff, as
// Python's surrogateescape reads them back.
std::string jsonString(const std::string& text);
