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

// Runs qivtool with `args`, standard error apart.
ToolResult runQivtool(const std::vector<std::string>& args, const std::string& shellPrefix = "",
                      const std::string& launcher = "");
std::string qivtoolPath();

// Report lines as the tool writes them on this platform: "\r\n" where the
// console's text mode turns "\n" into it.
std::string consoleText(const std::string& text);
