// `qivtool export`: a QIV file as a PNG picture, to look at a result.
#pragma once

#include <string>

// Writes the QIV at `qiv` as a PNG at `png`, alpha kept. A QIV does not
// record whether its colour bytes came from a TGA (blue, green, red) or a
// BMP (red, green, blue): `bgra` says which. Exit status 0, or 1 with the
// reason on standard error.
int exportPng(const std::string& qiv, const std::string& png, bool bgra);
