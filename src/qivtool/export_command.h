// `qivtool export`: a QIV file as a PNG picture, to look at a result.
#pragma once

#include <string>

// Writes the QIV at `qiv` as a PNG at `png`, alpha kept. A QIV does not
// say whether its colour bytes are blue, green, red or red, green, blue:
// `order` ("bgra" or "rgba") does, or where empty, the record of the run
// that made it, else blue first. Exit status 0, or 1 with the reason on
// standard error.
int exportPng(const std::string& qiv, const std::string& png, const std::string& order);
