// A failure shown as one line on standard error.
#pragma once

// "Error: " and the text, without its own line ending, as one line on
// standard error, after what standard output has printed so far.
void writeErrorLine(const char* text);
