// Text and paths on Windows. The tool works in UTF-8 inside: the command
// line is taken as wide text and turned into UTF-8, and every path is turned
// back into wide text for the file calls, so that the file used is always
// the one named, whatever its characters.
#pragma once

#include <string>
#include <vector>

// UTF-8 to UTF-16 and back.
std::wstring wideText(const char* utf8);
std::string utf8Text(const wchar_t* wide);

// A path for the wide file calls. A long path (beyond what the plain form
// allows) is made absolute and given the "\\?\" prefix, the form in which
// Windows takes paths of any length.
std::wstring widePath(const char* utf8);

// `path` made absolute (GetFullPathNameW); empty where it cannot be.
std::wstring fullPathOf(const std::wstring& path);

// The text in the console's ANSI code page, as the report has always shown
// it. A character that the code page does not hold is shown as "?", never
// as a look-alike that would name another file.
std::string ansiText(const char* utf8);

// The command line's wide arguments in UTF-8, and pointers to them as main
// takes them (null-terminated).
struct Utf8Arguments {
    std::vector<std::string> text;
    std::vector<char*> pointers;
};
void takeArguments(int argc, wchar_t** argv, Utf8Arguments& arguments);
