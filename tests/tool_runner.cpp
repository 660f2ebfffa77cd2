#include "tool_runner.h"

#include <cstdlib>
#include <filesystem>

#include "fixtures.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

std::filesystem::path toolDirectory;

#ifdef _WIN32
// Quoted as the C runtime splits a command line: backslashes are literal
// except before a quote, so those before a quote (or the closing one) are
// doubled.
std::string quote(const std::string& arg) {
    std::string q = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        q.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        q += c;
    }
    q.append(2 * backslashes, '\\');
    return q + "\"";
}
const char* kTool = "qivconv.exe";
const char* kPipelineTool = "qivtool.exe";
#else
std::string quote(const std::string& arg) {
    std::string q = "'";
    for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}
const char* kTool = "qivconv";
const char* kPipelineTool = "qivtool";
#endif

}  // namespace

void setToolDirectory(const char* testProgramPath) {
    toolDirectory = std::filesystem::absolute(testProgramPath).parent_path();
}

std::string toolPath() { return (toolDirectory / kTool).string(); }
std::string qivtoolPath() { return (toolDirectory / kPipelineTool).string(); }

namespace {

ToolResult runProgram(const char* program, const std::vector<std::string>& args, const std::string& shellPrefix,
                      const std::string& launcher, bool oneStream, const std::string& input = "") {
    ScratchDir capture;
    std::string command = quote((toolDirectory / program).string());
    for (const std::string& a : args) command += " " + quote(a);
    command += " <" + quote(capture / "in") + " >" + quote(capture / "out") +
               (oneStream ? std::string(" 2>&1") : " 2>" + quote(capture / "err"));
    writeFile(capture / "in", input);
#ifdef _WIN32
    (void)shellPrefix;
    (void)launcher;
    // cmd /c drops the outermost quotes of the whole line. The line goes as
    // wide text, so that names of any characters reach the tool unchanged.
    const std::string line = "\"" + command + "\"";
    std::wstring wide(line.size() + 1, L'\0');
    const int length = MultiByteToWideChar(CP_UTF8, 0, line.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
    wide.resize(length > 0 ? static_cast<std::size_t>(length) - 1 : 0);
    // Under Wine on a loaded machine, cmd now and then fails to start the
    // program at all (status 9009, or another failure with nothing printed:
    // both tools always print something when they fail): that is tried
    // again.
    int status = _wsystem(wide.c_str());
    for (int attempt = 0; attempt < 3 && status != 0 && readFile(capture / "out").empty() &&
                          readFile(capture / "err").empty();
         ++attempt)
        status = _wsystem(wide.c_str());
#else
    const int raw = std::system((shellPrefix + " exec " + launcher + " " + command).c_str());
    const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
#endif
    ToolResult result;
    result.out = readFile(capture / "out");
    result.err = readFile(capture / "err");
    result.status = status;
    return result;
}

}  // namespace

ToolResult runTool(const std::vector<std::string>& args, const std::string& shellPrefix,
                   const std::string& launcher, bool oneStream) {
    return runProgram(kTool, args, shellPrefix, launcher, oneStream);
}

ToolResult runQivtool(const std::vector<std::string>& args, const std::string& shellPrefix,
                      const std::string& launcher, const std::string& input) {
    return runProgram(kPipelineTool, args, shellPrefix, launcher, false, input);
}

#ifndef _WIN32
const char* const kNamedTemporaries = "unshare -m sh -c 'mount -t tmpfs none /proc/$$/fd && exec \"$0\" \"$@\"'";
const char* const kTraced = "export ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0\";";

bool canHideProc() {
    static const bool can =
        geteuid() == 0 && std::system(("exec " + std::string(kNamedTemporaries) + " true 2>/dev/null").c_str()) == 0;
    return can;
}

bool haveStrace() {
    static const bool have = std::system("strace -qq -o /dev/null true 2>/dev/null") == 0;
    return have;
}
#endif

std::string consoleText(const std::string& text) {
#ifdef _WIN32
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
#else
    return text;
#endif
}

std::string withoutCarriageReturns(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != '\r') out += c;
    return out;
}
