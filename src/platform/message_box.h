// Showing a failure to the user: a message box where the platform has
// them and someone can see it, one line on standard error elsewhere.
#pragma once

void showErrorMessage(const char* text);

// "Error: " and the text, without its own line ending, as one line on
// standard error, after what the report has printed so far.
void writeErrorLine(const char* text);
