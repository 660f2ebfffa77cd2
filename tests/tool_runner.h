// Runs the real qivconv and qivtool binaries and collects what they printed.
#pragma once

#include <string>
#include <vector>

struct ToolResult {
    std::string out;  // standard output, line endings as the platform's console gets them
    std::string err;
    int status = -1;
};

// The binary sits beside the test program.
void setToolDirectory(const char* testProgramPath);

// Where the tool is.
std::string toolPath();

// Runs qivconv with `args`; `shellPrefix` runs before it in the same shell
// and `launcher` starts it (POSIX only, e.g. "ulimit -f 1;" and "timeout 10").
// With `oneStream`, standard error goes where standard output goes, and
// `out` holds both.
ToolResult runTool(const std::vector<std::string>& args, const std::string& shellPrefix = "",
                   const std::string& launcher = "", bool oneStream = false);

// Runs qivtool with `args`, standard error apart, `input` as its standard
// input.
ToolResult runQivtool(const std::vector<std::string>& args, const std::string& shellPrefix = "",
                      const std::string& launcher = "", const std::string& input = "");
std::string qivtoolPath();

#ifndef _WIN32
// A launcher (for runTool's `launcher`, or a shell line) that starts the
// program with /proc/<pid>/fd hidden in a mount namespace of its own: the
// tool cannot name an unnamed file and makes temporary files with names,
// as on a file system without unnamed ones. Needs root.
extern const char* const kNamedTemporaries;
bool canHideProc();

// Whether strace runs here; the shell prefix that the runs under it need
// (the leak checker cannot run under ptrace).
bool haveStrace();
extern const char* const kTraced;
#endif

// Report lines as the tool writes them on this platform: "\r\n" where the
// console's text mode turns "\n" into it.
std::string consoleText(const std::string& text);

// What a tool printed, with the "\r" of console line ends dropped: the
// lines as on Linux.
std::string withoutCarriageReturns(const std::string& text);
