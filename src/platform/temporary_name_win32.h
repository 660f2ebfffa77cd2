// The names of this tool's temporary files on Windows: "~qivconv-PID-N.tmp"
// in the folder of the file they become. Short, so that one fits wherever
// the file's own name fits; and one pattern, by which a later run in the
// folder sweeps away those that a killed run left (see output_file_win32).
#pragma once

#include <windows.h>

#include <string>

// A temporary name in `folder` (empty, or ending in a separator); another
// `attempt` gives another name.
inline std::wstring temporaryNameIn(const std::wstring& folder, unsigned attempt) {
    return folder + L"~qivconv-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring((GetTickCount() + attempt) & 0xFFFF) + L".tmp";
}
