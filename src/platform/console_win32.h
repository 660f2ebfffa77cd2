// Windows: the console's seam for the tests.
#pragma once

#include <cstdio>
#include <string>

// How many processes share the console (GetConsoleProcessList); a test
// puts another count in.
extern unsigned (*countConsoleProcesses)();

// Whether a stream is a console, and the wide write to one; a test puts
// others in.
extern bool (*streamIsConsole)(std::FILE* stream);
extern bool (*writeToConsole)(std::FILE* stream, const std::wstring& text);
