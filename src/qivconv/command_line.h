// The eight positional arguments and how they are decoded.
#pragma once

#include "qivconv/conversion_request.h"

constexpr int kArgumentCount = 8;

// Replaces every '*' by a space, in place.
void decodeSpaces(char* text);

// Drops the leading character of a source path argument (none for an empty
// one; on Windows one whole character, elsewhere one byte) and decodes its
// spaces, in place. Returns the decoded path.
char* decodeSourcePath(char* argument);
