// Results committed in groups keep what one result promises: each result's
// bytes reach the disk before its name, each name before the run says the
// result is there; an interrupt leaves no temporary file, keeps every
// result reported, and the run still says what it did; a small descriptor
// limit converts every picture.
//
// The order of system calls is read from strace; the runs with named
// temporary files (as on a file system without unnamed ones) hide
// /proc/<pid>/fd from the tool in a mount namespace of its own. Both need
// root and the tools; without them those cases are skipped.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "fixtures.h"
#include "tool_runner.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Starts the program with /proc/<pid>/fd hidden: the tool cannot name an
// unnamed file and makes temporary files with names.
const std::string kNamedTemporaries = "unshare -m sh -c 'mount -t tmpfs none /proc/$$/fd && exec \"$0\" \"$@\"'";

bool canHideProc() {
    static const bool can = geteuid() == 0 && std::system(("exec " + kNamedTemporaries + " true 2>/dev/null").c_str()) == 0;
    return can;
}

bool haveStrace() {
    static const bool have = std::system("strace -qq -o /dev/null true 2>/dev/null") == 0;
    return have;
}

// `count` pictures of `side` x `side` spread over three folders of `root`
// (with masks), and the result each should give.
std::map<std::string, Bytes> makeArt(const fs::path& root, int count, int side) {
    std::map<std::string, Bytes> expected;
    const std::size_t pixels = static_cast<std::size_t>(side) * static_cast<std::size_t>(side);
    for (int i = 0; i < count; ++i) {
        const std::string folder = std::string(1, static_cast<char>('a' + i % 3));
        fs::create_directories(root / folder);
        const std::string name = "p" + std::to_string(i);
        Bytes colour(pixels * 3, static_cast<char>(i));
        Bytes alpha(pixels, static_cast<char>(i * 7));
        writeFile(root / folder / (name + ".tga"), tgaFile(2, 24, side, side, colour));
        writeFile(root / folder / (name + "_a.tga"), tgaFile(3, 8, side, side, alpha));
        Bytes result;
        for (std::size_t k = 0; k < pixels; ++k) result += colour.substr(k * 3, 3) + alpha.substr(k, 1);
        expected[folder + "/" + name + ".qiv"] = qivFile(side, side, result);
    }
    return expected;
}

bool holdsTemporary(const fs::path& root) {
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename().string().rfind(".qivconv-", 0) == 0) return true;
    return false;
}

// The order a trace shows, against the promise: every name given after the
// last write into a result was followed by a flush (syncfs or fdatasync);
// every folder a name went into fsynced after it, before the next line of
// the report and before the end. Returns what broke it, or nothing.
std::string checkOrder(const std::string& trace, const std::string& outDir) {
    static const std::regex call(R"(^(?:\[pid +\d+\] |\d+ +)?(\w+)\((.*)\) += (-?\d+))");
    static const std::regex firstFd(R"(^(\d+)<([^>]*)>)");
    static const std::regex anyFd(R"((\d+)<([^>]*)>)");
    static const std::regex quoted(R"re("([^"]*)")re");
    bool flushedSinceWrite = true;
    std::set<std::string> unsynced;  // folders holding names not yet made durable
    std::istringstream lines(trace);
    std::size_t names = 0;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, call)) continue;
        const std::string name = m[1], args = m[2];
        const bool ok = m[3] != "-1";
        std::smatch fd;
        const bool hasFd = std::regex_search(args, fd, firstFd);
        const std::string fdPath = hasFd ? fd[2].str() : "";
        if (name == "pwrite64" || name == "write" || name == "pwritev" || name == "copy_file_range") {
            if (hasFd && fd[1] == "1") {
                if (!unsynced.empty()) return "a line was reported before the name in " + *unsynced.begin() + " was durable: " + line;
            } else if (fdPath.rfind(outDir + "/", 0) == 0) {
                flushedSinceWrite = false;
            }
        } else if ((name == "syncfs" || name == "fdatasync") && ok) {
            flushedSinceWrite = true;
        } else if ((name == "linkat" || name == "renameat" || name == "renameat2") && ok) {
            std::string folder, given;
            for (std::sregex_iterator it(args.begin(), args.end(), anyFd), end; it != end; ++it) folder = (*it)[2];
            for (std::sregex_iterator it(args.begin(), args.end(), quoted), end; it != end; ++it) given = (*it)[1];
            if (given.rfind(".qivconv-", 0) == 0) continue;  // a name of our own, on the way
            if (!flushedSinceWrite) return "named before its bytes were flushed: " + line;
            unsynced.insert(folder);
            names += 1;
        } else if (name == "fsync" && ok) {
            unsynced.erase(fdPath);
        }
    }
    if (names == 0) return "no result was named";
    if (!unsynced.empty()) return "the run ended before the name in " + *unsynced.begin() + " was durable";
    return {};
}

TEST(OutputGroup, EachNameFollowsItsBytesAndIsDurableBeforeItIsReported) {
    if (!haveStrace()) GTEST_SKIP() << "needs strace";
    ScratchDir dir;
    const fs::path art = fs::canonical(dir.path) / "art";
    const fs::path out = fs::canonical(dir.path) / "out";
    const std::map<std::string, Bytes> expected = makeArt(art, 12, 4);
    const std::string trace = dir / "trace";
    const std::string strace = "strace -f -y -qq -o '" + trace +
                               "' -e trace=write,pwrite64,pwritev,copy_file_range,syncfs,fdatasync,fsync,linkat,"
                               "renameat,renameat2 ";
    for (bool named : {false, true}) {
        for (bool earlier : {false, true}) {
            for (bool single : {false, true}) {
                if (named && !canHideProc()) continue;
                SCOPED_TRACE(std::string(single ? "qivconv" : "qivtool, three folders") +
                             (named ? ", named temporary files" : "") + (earlier ? ", replacing results" : ""));
                if (!earlier) fs::remove_all(out);
                fs::create_directories(out);
                const std::string launcher = strace + (named ? kNamedTemporaries : "");
                if (single) {
                    const ToolResult r = runTool({"0", "0", (out / "one.qiv").string(), "TGA", "#" + (art / "a/p0.tga").string(),
                                                  "TGA", "#" + (art / "a/p0_a.tga").string(), "0"},
                                                 "", launcher);
                    ASSERT_NE(r.out.find(" DONE: Convert Successful!"), std::string::npos) << r.out;
                    EXPECT_EQ(readFile(out / "one.qiv"), expected.at("a/p0.qiv"));
                } else {
                    const ToolResult r = runQivtool({"convert", art.string(), "--out-dir", out.string(), "--mask-suffix",
                                                     "_a", "-j", "1"},
                                                    "", launcher);
                    ASSERT_EQ(r.status, 0) << r.out << r.err;
                    for (const auto& [path, bytes] : expected) EXPECT_EQ(readFile(out / path), bytes) << path;
                }
                EXPECT_EQ(checkOrder(readFile(trace), out.string()), "");
                EXPECT_FALSE(holdsTemporary(out));
            }
        }
    }
}

// A result's line does not wait for the pictures after it once its group
// has waited long enough: with every write into a result slowed past that
// wait (strace delays it), each picture is named and reported before the
// next one's bytes are written.
TEST(OutputGroup, LinesFollowTheWork) {
    if (!haveStrace()) GTEST_SKIP() << "needs strace";
    ScratchDir dir;
    const fs::path art = fs::canonical(dir.path) / "art", out = fs::canonical(dir.path) / "out";
    makeArt(art, 4, 4);
    const std::string trace = dir / "trace";
    const ToolResult r = runQivtool(
        {"convert", art.string(), "--out-dir", out.string(), "--mask-suffix", "_a", "-j", "1"}, "",
        "strace -f -y -qq -o '" + trace + "' -e trace=write,pwrite64 -e inject=pwrite64:delay_exit=150000 ");
    ASSERT_EQ(r.status, 0) << r.err;
    // The lines on standard output before the last result's first write.
    std::istringstream lines(readFile(trace));
    std::size_t reported = 0, results = 0;
    std::string lastResult;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("write(1<") != std::string::npos) {
            if (line.find("\"converted ") != std::string::npos) reported += 1;
        } else if (line.find("pwrite64(") != std::string::npos) {
            const std::string file = line.substr(line.find('<'), line.find('>') - line.find('<'));
            if (file != lastResult && ++results == 4) break;
            lastResult = file;
        }
    }
    EXPECT_EQ(results, 4u);
    EXPECT_EQ(reported, 3u) << "each result is reported before the next picture is written";
}

// Starts qivtool with its standard output into `output`, standard error
// to /dev/null.
pid_t startQivtool(const std::vector<std::string>& args, const std::string& output, bool named) {
    std::string command = "exec " + std::string(named ? kNamedTemporaries : "") + " '" + qivtoolPath() + "'";
    for (const std::string& a : args) command += " '" + a + "'";
    command += " >'" + output + "' 2>/dev/null </dev/null";
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
    return pid;
}

// The results a run's output says it converted, relative to `out`.
std::set<std::string> reportedResults(const std::string& text, const fs::path& out) {
    std::set<std::string> results;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t arrow = line.find(" -> ");
        const std::size_t size = line.rfind(" (");
        if (line.rfind("converted ", 0) != 0 || arrow == std::string::npos || size == std::string::npos) continue;
        results.insert(fs::path(line.substr(arrow + 4, size - arrow - 4)).lexically_relative(out).string());
    }
    return results;
}

// Whatever interrupts a batch at -j 2, with unnamed or named temporary
// files: it says what it did (the results it reported are there and whole,
// and no other), leaves no temporary file, and ends by that signal. A
// second interrupt ends it at once, leaving no temporary file either.
TEST(OutputGroup, AnInterruptedBatchKeepsWhatItReported) {
    ScratchDir dir;
    const fs::path art = dir.path / "art", out = dir.path / "out";
    const std::map<std::string, Bytes> expected = makeArt(art, 900, 32);
    std::vector<int> everySignal = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,   SIGALRM,
                                    SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,   SIGSYS,  SIGTRAP, SIGABRT,
                                    SIGILL,  SIGSTKFLT, SIGPWR};
#ifndef QIVCONV_SANITIZED
    // The sanitizers keep these for themselves.
    for (int s : {SIGSEGV, SIGBUS, SIGFPE}) everySignal.push_back(s);
#endif
    struct Case {
        bool named;
        int signal;
        bool twice;
    };
    std::vector<Case> cases = {{false, SIGINT, false}, {false, SIGTERM, false}, {false, SIGINT, true}};
    if (canHideProc()) {
        for (int s : everySignal) cases.push_back({true, s, false});
        cases.push_back({true, SIGINT, true});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.named ? ", named temporary files" : "") +
                     (c.twice ? ", twice" : ""));
        bool caught = false;
        for (int attempt = 0; attempt < 3 && !caught; ++attempt) {
            fs::remove_all(out);
            const std::string output = dir / "output";
            writeFile(output, "");
            const pid_t pid = startQivtool({"convert", art.string(), "--out-dir", out.string(), "--mask-suffix", "_a",
                                            "-j", "2"},
                                           output, c.named);
            ASSERT_GT(pid, 0);
            // The lines follow the work: the first comes long before the end.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (readFile(output).find("converted ") == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline && waitpid(pid, nullptr, WNOHANG) == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            kill(pid, c.signal);
            if (c.twice) kill(pid, c.signal);
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            caught = WIFSIGNALED(status) && WTERMSIG(status) == c.signal;
            if (!caught) continue;
            const std::string text = readFile(output);
            const std::set<std::string> reported = reportedResults(text, out);
            if (!c.twice) {
                EXPECT_NE(text.find("qivtool: converted " + std::to_string(reported.size()) + " of 900 pictures"),
                          std::string::npos)
                    << text.substr(text.size() > 300 ? text.size() - 300 : 0);
                EXPECT_NE(text.find(", interrupted, "), std::string::npos);
                EXPECT_LT(reported.size(), 900u);
            }
            std::set<std::string> present;
            if (fs::exists(out)) {
                for (const auto& entry : fs::recursive_directory_iterator(out))
                    if (entry.is_regular_file()) present.insert(entry.path().lexically_relative(out).string());
            }
            EXPECT_FALSE(holdsTemporary(dir.path));
            for (const std::string& result : reported) EXPECT_EQ(readFile(out / result), expected.at(result)) << result;
            if (!c.twice) {
                EXPECT_EQ(present, reported) << "every result there was reported, and only those";
            }
        }
        EXPECT_TRUE(caught) << "the batch was never caught in the middle";
    }
}

// A low descriptor limit still converts every picture: waiting results
// hold a share of the descriptors, whatever their number.
TEST(OutputGroup, ALowDescriptorLimitConvertsEveryPicture) {
    ScratchDir dir;
    const fs::path art = dir.path / "art", out = dir.path / "out";
    const std::map<std::string, Bytes> expected = makeArt(art, 300, 4);
    const ToolResult r =
        runQivtool({"convert", art.string(), "--out-dir", out.string(), "--mask-suffix", "_a", "-j", "2", "-q"},
                   "ulimit -n 40;");
    EXPECT_EQ(r.status, 0) << r.out.substr(0, 300);
    for (const auto& [path, bytes] : expected) EXPECT_EQ(readFile(out / path), bytes) << path;
}

}  // namespace

#endif
