// Interrupts end the tool as they always would, but the user's files and
// terminal are left as they were: no temporary file, the earlier result,
// the terminal's own mode; and the pause takes the whole key.
#include "platform/interrupts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "fixtures.h"
#include "platform/output_file.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

// The process ends after an interrupt: its files close without any of the
// tool's own clean-up.
void endsHere(OutputFile& file) {
    for (std::intptr_t* handle : {&file.handle, &file.target, &file.folder}) {
        if (*handle == -1) continue;
#ifdef _WIN32
        CloseHandle(reinterpret_cast<HANDLE>(*handle));
#else
        close(static_cast<int>(*handle));
#endif
        *handle = -1;
    }
    file.tempPath.clear();
    file.inPlace = false;
    releaseGuard(file.guard);
}

std::size_t filesIn(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) n += entry.is_regular_file();
    return n;
}

// What an interrupt undoes, on both platforms: the temporary file goes and
// the earlier result stays, whether it is to be replaced or copied into in
// place (a second hard link); only the final copy in place, once begun,
// leaves it empty.
TEST(Interrupts, CleanUpUndoesAHalfWrittenResult) {
    ScratchDir dir;
    writeFile(dir.path / "out.qiv", "earlier");
    {
        OutputFile file;
        ASSERT_TRUE(createOutputFile(file, (dir / "out.qiv").c_str()));
        ASSERT_FALSE(file.inPlace);
        ASSERT_TRUE(writeOutputFile(file, "partial", 7));
        cleanUpForInterrupt();
        endsHere(file);
    }
    EXPECT_EQ(readFile(dir.path / "out.qiv"), "earlier");
    EXPECT_EQ(filesIn(dir.path), 1u) << "the temporary file is gone";

    std::filesystem::create_hard_link(dir.path / "out.qiv", dir.path / "other.qiv");
    for (bool copying : {false, true}) {
        {
            OutputFile file;
            ASSERT_TRUE(createOutputFile(file, (dir / "out.qiv").c_str()));
            ASSERT_TRUE(file.inPlace);
            ASSERT_TRUE(writeOutputFile(file, "partial", 7));
            if (copying) guardInPlace(file.guard, file.target);  // as the final copy does
            cleanUpForInterrupt();
            endsHere(file);
        }
        EXPECT_EQ(readFile(dir.path / "other.qiv"), copying ? "" : "earlier");
    }
    EXPECT_EQ(filesIn(dir.path), 2u);
}

// Many files written at once (threads side by side, groups waiting for
// their commit) each have a guard of their own, however many there are:
// releasing some leaves the others in force.
TEST(Interrupts, EveryFileHasItsOwnGuard) {
    ScratchDir dir;
    constexpr int kFiles = 100;  // more than any fixed table would hold
    std::vector<std::unique_ptr<OutputFile>> files;
    std::vector<InterruptGuard> copies(kFiles);
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "out" + std::to_string(i);
        writeFile(dir.path / (name + ".qiv"), "earlier");
        std::filesystem::create_hard_link(dir.path / (name + ".qiv"), dir.path / (name + "-link.qiv"));
        files.push_back(std::make_unique<OutputFile>());
        ASSERT_TRUE(createOutputFile(*files.back(), (dir / (name + ".qiv")).c_str()));
        ASSERT_TRUE(files.back()->inPlace);
        guardInPlace(copies[i], files.back()->target);  // all copying at once
    }
    for (int i = 0; i < kFiles; i += 2) releaseGuard(copies[i]);  // these copies are done
    cleanUpForInterrupt();
    for (int i = 0; i < kFiles; ++i) {
        endsHere(*files[i]);
        releaseGuard(copies[i]);
        EXPECT_EQ(readFile(dir.path / ("out" + std::to_string(i) + "-link.qiv")), i % 2 ? "" : "earlier") << i;
    }
}

}  // namespace

#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "tool_runner.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Starts the tool with the given standard streams (-1: /dev/null) and the
// three interrupts at their default actions.
// With `named`, /proc/<pid>/fd is hidden from the tool (a mount namespace
// of its own): it writes into a temporary file with a name, as on a file
// system without unnamed ones.
pid_t startTool(const std::vector<std::string>& args, int in, int out, bool named = false) {
    std::vector<std::string> all{toolPath()};
    if (named) all.insert(all.begin(), {"/bin/sh", "-c", "exec " + std::string(kNamedTemporaries) + " \"$0\" \"$@\""});
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    if (in >= 0) {
        posix_spawn_file_actions_adddup2(&files, in, 0);
    } else {
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    }
    for (int fd : {1, 2}) {
        if (out >= 0) {
            posix_spawn_file_actions_adddup2(&files, out, fd);
        } else {
            posix_spawn_file_actions_addopen(&files, fd, "/dev/null", O_WRONLY, 0);
        }
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU}) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &files, &attributes, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    return pid;
}

int waitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

bool holdsTemporaryFile(const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().rfind(".qivconv-", 0) == 0) return true;
    return false;
}

// How many bytes the process has written so far.
std::uint64_t bytesWritten(pid_t pid) {
    std::string io = readFile("/proc/" + std::to_string(pid) + "/io");
    const std::size_t at = io.find("wchar: ");
    return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

// Whatever ends the run in the middle of its write, the earlier result
// stays and nothing is left beside it: replaced whole (from an unnamed or a
// named temporary file), or to be copied in place (a second hard link).
TEST(Interrupts, DuringTheWriteKeepTheEarlierResult) {
    ScratchDir dir;
    // 64 MiB to write: long enough to be caught in the middle.
    writeFile(dir.path / "a.tga", tgaFile(2, 32, 4096, 4096, Bytes(4096u * 4096u * 4u, 'p')));
    for (int way : {0, 1, 2}) {
        const bool linked = way == 1, named = way == 2;
        if (named && !canHideProc()) continue;
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU, SIGKILL}) {
            if (named && signal == SIGKILL) continue;  // a named file cannot outlive SIGKILL
            SCOPED_TRACE(std::string(strsignal(signal)) + (linked ? ", hard-linked result" : "") +
                         (named ? ", a named temporary file" : ""));
            bool caught = false;
            for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
                fs::remove(dir.path / "other.qiv");
                writeFile(dir.path / "out.qiv", "earlier");
                if (linked) fs::create_hard_link(dir.path / "out.qiv", dir.path / "other.qiv");
                const pid_t pid = startTool(
                    {"0", "0", dir / "out.qiv", "TGA", "#" + (dir / "a.tga"), "<NOONE>", "#", "0"}, -1, -1, named);
                ASSERT_GT(pid, 0);
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (bytesWritten(pid) < (4u << 20) && std::chrono::steady_clock::now() < deadline &&
                       waitpid(pid, nullptr, WNOHANG) == 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
                kill(pid, signal);
                const int status = waitFor(pid);
                caught = WIFSIGNALED(status) && WTERMSIG(status) == signal;
                if (caught) {
                    EXPECT_EQ(readFile(dir.path / "out.qiv"), "earlier");
                }
                EXPECT_FALSE(holdsTemporaryFile(dir.path));
                EXPECT_EQ(filesIn(dir.path), linked ? 3u : 2u);
            }
            EXPECT_TRUE(caught) << "the write was never caught in the middle";
        }
    }
}

// Interrupted once the final copy into a hard-linked result has begun, the
// result is emptied, never left half new. strace delivers the signal as
// the second piece of the copy begins.
TEST(Interrupts, DuringTheFinalCopyEmptyTheResult) {
    if (!haveStrace()) GTEST_SKIP() << "needs strace";
    ScratchDir dir;
    // A result of 16 MiB: two pieces of the copy.
    writeFile(dir.path / "a.tga", tgaFile(2, 32, 2048, 2048, Bytes(2048u * 2048u * 4u, 'p')));
    writeFile(dir.path / "out.qiv", "earlier");
    fs::create_hard_link(dir.path / "out.qiv", dir.path / "other.qiv");
    const ToolResult r =
        runTool({"0", "0", dir / "out.qiv", "TGA", "#" + (dir / "a.tga"), "<NOONE>", "#", "0"},
                kTraced, "strace -f -qq -o /dev/null -e trace=copy_file_range -e inject=copy_file_range:signal=SIGTERM:when=2");
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.out;
    EXPECT_EQ(readFile(dir.path / "other.qiv"), "");
    EXPECT_FALSE(holdsTemporaryFile(dir.path));
}

struct Terminal {
    int master = -1;
    int slave = -1;
    Terminal() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    }
    ~Terminal() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
    bool keyMode() const {
        termios mode;
        return tcgetattr(slave, &mode) == 0 && (mode.c_lflag & ICANON) == 0;
    }
    // Waits until the tool has put the terminal into its key mode.
    bool waitForKeyMode() const {
        for (int i = 0; i < 20000 && !keyMode(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(500));
        return keyMode();
    }
    // What the terminal still holds for the next program to read.
    std::string leftOver() const {
        termios mode;
        tcgetattr(slave, &mode);
        termios raw = mode;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        tcsetattr(slave, TCSANOW, &raw);
        char buffer[64];
        const ssize_t n = read(slave, buffer, sizeof buffer);
        tcsetattr(slave, TCSANOW, &mode);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
    }
};

TEST(Interrupts, DuringThePauseGiveTheTerminalItsModeBack) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        Terminal terminal;
        ASSERT_GE(terminal.slave, 0);
        ASSERT_FALSE(terminal.keyMode());
        const pid_t pid = startTool({"1"}, terminal.slave, terminal.slave);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(terminal.waitForKeyMode());
        kill(pid, signal);
        const int status = waitFor(pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal);
        termios mode;
        ASSERT_EQ(tcgetattr(terminal.slave, &mode), 0);
        EXPECT_EQ(mode.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
    }
}

TEST(Interrupts, ThePauseTakesTheWholeKey) {
    for (const char* key : {"x", "\x1b[A", "\x1b[15~"}) {
        SCOPED_TRACE(key + 1);
        Terminal terminal;
        ASSERT_GE(terminal.slave, 0);
        const pid_t pid = startTool({"1"}, terminal.slave, terminal.slave);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(terminal.waitForKeyMode());
        ASSERT_EQ(write(terminal.master, key, std::strlen(key)), static_cast<ssize_t>(std::strlen(key)));
        const int status = waitFor(pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
        EXPECT_EQ(terminal.leftOver(), "");
        EXPECT_FALSE(terminal.keyMode());
    }
}

}  // namespace

#endif
