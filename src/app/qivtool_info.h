// `qivtool info`: what TGA, BMP and QIV files are, and whether and why not
// the tools read them.
#pragma once

#include <string>
#include <vector>

// One line a file on standard output. Exit status 0, or 1 when a file
// cannot be read or is of no kind the tools know.
int describeFiles(const std::vector<std::string>& paths);
