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

// One system call of a trace: where it began and ended among the lines
// (threads split a call over two lines).
struct Call {
    std::string name, args;
    bool ok = false;
    std::size_t entry = 0, exit = 0;
};

std::vector<Call> readCalls(const std::string& trace) {
    static const std::regex whole(R"(^(?:\[pid +(\d+)\] |(\d+) +)?(\w+)\((.*)\) += (-?\d+))");
    static const std::regex begun(R"(^(?:\[pid +(\d+)\] |(\d+) +)?(\w+)\((.*) <unfinished \.\.\.>$)");
    static const std::regex resumed(R"(^(?:\[pid +(\d+)\] |(\d+) +)?<\.\.\. (\w+) resumed>(.*)\) += (-?\d+))");
    std::vector<Call> calls;
    std::map<std::string, Call> open;  // by thread
    std::istringstream lines(trace);
    std::size_t at = 0;
    for (std::string line; std::getline(lines, line); ++at) {
        std::smatch m;
        if (std::regex_search(line, m, resumed)) {
            Call call = open[m[1].str() + m[2].str()];
            call.args += m[4].str();
            call.ok = m[5] != "-1";
            call.exit = at;
            calls.push_back(call);
        } else if (std::regex_search(line, m, begun)) {
            open[m[1].str() + m[2].str()] = Call{m[3], m[4], false, at, at};
        } else if (std::regex_search(line, m, whole)) {
            calls.push_back(Call{m[3], m[4], m[5] != "-1", at, at});
        }
    }
    return calls;
}

// The file system a path is on; -1 where nothing is there.
long long deviceOf(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_dev) : -1;
}

// The order a trace shows, against the promise: every result named after a
// flush (syncfs, or its own fdatasync) that began after its last write had
// ended; every folder a name went into fsynced after it, before a line of
// the report says it is there and before the end. Returns what broke it,
// or nothing.
std::string checkOrder(const std::string& trace, const std::string& outDir) {
    static const std::regex firstFd(R"(^(\d+)<([^>]*)>)");
    static const std::regex anyFd(R"((\d+)<([^>]*)>)");
    static const std::regex quoted(R"re("([^"]*)")re");
    const std::vector<Call> calls = readCalls(trace);
    // A result is known by its descriptor while it has no name, by its own
    // short name where it has one.
    // (The record's new file has a short name of its own too.)
    const auto ownName = [](const std::string& base) {
        return base.rfind(".qivconv-", 0) == 0 || base.rfind(".qivtool-record.jsonl.", 0) == 0;
    };
    const auto keyOf = [&](const std::string& fd, const std::string& path) {
        const std::string base = path.substr(path.rfind('/') + 1);
        return ownName(base) ? base : "fd " + fd;
    };
    std::map<std::string, std::string> linkedAs;  // a short name of ours -> the result it names
    struct Named {
        std::string folder;
        std::size_t exit;
    };
    std::vector<Named> names;
    std::map<std::string, std::vector<const Call*>> syncs;  // a folder's fsyncs
    for (const Call& c : calls) {
        std::smatch fd;
        if (c.name == "fsync" && c.ok && std::regex_search(c.args, fd, firstFd)) syncs[fd[2]].push_back(&c);
    }
    for (const Call& c : calls) {
        std::smatch fd;
        const bool hasFd = std::regex_search(c.args, fd, firstFd);
        if (c.name == "write" && hasFd && fd[1] == "1" &&
            (c.args.find("\"converted ") != std::string::npos || c.args.find("DONE") != std::string::npos)) {
            for (const Named& n : names) {
                if (n.exit > c.entry) continue;
                bool durable = false;
                for (const Call* s : syncs[n.folder]) durable = durable || (s->entry > n.exit && s->exit < c.entry);
                if (!durable) return "reported before the name in " + n.folder + " was durable: " + c.args.substr(0, 60);
            }
        }
        if ((c.name != "linkat" && c.name != "renameat" && c.name != "renameat2") || !c.ok) continue;
        std::vector<std::string> fds, paths, strings;
        for (std::sregex_iterator it(c.args.begin(), c.args.end(), anyFd), end; it != end; ++it) {
            fds.push_back((*it)[1]);
            paths.push_back((*it)[2]);
        }
        for (std::sregex_iterator it(c.args.begin(), c.args.end(), quoted), end; it != end; ++it) strings.push_back((*it)[1]);
        if (strings.size() != 2 || paths.empty()) return "a call not understood: " + c.name + "(" + c.args + ")";
        // Which result: linkat from /proc/self/fd/N, renameat from a short name.
        std::string key;
        if (strings[0].rfind("/proc/self/fd/", 0) == 0) {
            key = "fd " + strings[0].substr(14);
        } else {
            const std::string base = strings[0].substr(strings[0].rfind('/') + 1);
            key = linkedAs.count(base) ? linkedAs[base] : base;
        }
        if (ownName(strings[1])) {
            linkedAs[strings[1]] = key;  // a name of our own, on the way
            continue;
        }
        std::size_t lastWrite = 0;
        for (const Call& w : calls) {
            std::smatch wfd;
            if (w.exit < c.entry && (w.name == "pwrite64" || w.name == "write" || w.name == "pwritev") &&
                std::regex_search(w.args, wfd, firstFd) && wfd[2].str().rfind(outDir + "/", 0) == 0 &&
                keyOf(wfd[1], wfd[2]) == key)
                lastWrite = std::max(lastWrite, w.exit);
        }
        bool flushed = false;
        for (const Call& f : calls) {
            std::smatch ffd;
            const bool hasFd = std::regex_search(f.args, ffd, firstFd);
            const bool own = f.name == "fdatasync" && hasFd && keyOf(ffd[1], ffd[2]) == key;
            // A syncfs flushes the file system of the file it was given: the
            // result's own, or another's that does not count.
            const bool system = f.name == "syncfs" && hasFd &&
                                deviceOf(fs::path(ffd[2].str()).parent_path().string()) == deviceOf(paths.back());
            if ((system || own) && f.ok && f.entry > lastWrite && f.exit < c.entry) flushed = true;
        }
        if (!flushed) return "named before its bytes were flushed: " + c.name + "(" + c.args + ")";
        names.push_back(Named{paths.back(), c.exit});
    }
    if (names.empty()) return "no result was named";
    for (const Named& n : names) {
        bool durable = false;
        for (const Call* s : syncs[n.folder]) durable = durable || s->entry > n.exit;
        if (!durable) return "the run ended before the name in " + n.folder + " was durable";
    }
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
                                                 kTraced, launcher);
                    ASSERT_NE(r.out.find(" DONE: Convert Successful!"), std::string::npos) << r.out;
                    EXPECT_EQ(readFile(out / "one.qiv"), expected.at("a/p0.qiv"));
                } else {
                    const ToolResult r = runQivtool({"convert", art.string(), "--out-dir", out.string(), "--mask-suffix",
                                                     "_a", "-j", "1"},
                                                    kTraced, launcher);
                    ASSERT_EQ(r.status, 0) << r.out << r.err;
                    for (const auto& [path, bytes] : expected) EXPECT_EQ(readFile(out / path), bytes) << path;
                }
                EXPECT_EQ(checkOrder(readFile(trace), out.string()), "");
                EXPECT_FALSE(holdsTemporary(out));
            }
        }
    }
    // Where syncfs fails, each result is flushed on its own before it is
    // named, and the batch succeeds.
    fs::remove_all(out);
    const ToolResult r = runQivtool({"convert", art.string(), "--out-dir", out.string(), "--mask-suffix", "_a", "-j", "1"},
                                    kTraced, strace + "-e inject=syncfs:error=EIO ");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const auto& [path, bytes] : expected) EXPECT_EQ(readFile(out / path), bytes) << path;
    const Bytes traced = readFile(trace);
    EXPECT_NE(traced.find("syncfs("), std::string::npos) << "no syncfs to fail";
    EXPECT_EQ(checkOrder(traced, out.string()), "");

    // A batch whose results lie on two file systems (a folder of the output
    // is a mount of its own): each is flushed before its results are named.
    if (geteuid() != 0) return;
    fs::remove_all(out);
    fs::create_directories(out / "b");
    if (std::system(("mount -t tmpfs tmpfs '" + (out / "b").string() + "' 2>/dev/null").c_str()) != 0) return;
    const ToolResult two = runQivtool({"convert", art.string(), "--out-dir", out.string(), "--mask-suffix", "_a", "-j", "1"},
                                      kTraced, strace);
    EXPECT_EQ(two.status, 0) << two.err;
    EXPECT_EQ(checkOrder(readFile(trace), out.string()), "");
    EXPECT_EQ(readFile(out / "b" / "p1.qiv"), expected.at("b/p1.qiv"));
    EXPECT_EQ(std::system(("umount '" + (out / "b").string() + "'").c_str()), 0);
}

// A result's line does not wait for the pictures after it once its group
// has waited long enough: with every write into a result slowed to three
// times that wait (strace delays it; a small result is one write), the
// pictures are named and reported while the next ones are written. The
// first two results have over a second to be committed before the sixth
// result's write, however slow a syncfs is on a busy machine; a batch
// whose lines wait for its end reports none by then.
TEST(OutputGroup, LinesFollowTheWork) {
    if (!haveStrace()) GTEST_SKIP() << "needs strace";
    ScratchDir dir;
    const fs::path art = fs::canonical(dir.path) / "art", out = fs::canonical(dir.path) / "out";
    makeArt(art, 6, 4);
    const std::string trace = dir / "trace";
    const ToolResult r = runQivtool(
        {"convert", art.string(), "--out-dir", out.string(), "--mask-suffix", "_a", "-j", "1"}, kTraced,
        "strace -f -y -qq -s 65536 -o '" + trace + "' -e trace=write,pwrite64 -e inject=pwrite64:delay_exit=300000 ");
    ASSERT_EQ(r.status, 0) << r.err;
    // The lines on standard output before the sixth result's first write.
    std::istringstream lines(readFile(trace));
    std::size_t reported = 0, results = 0;
    std::string lastResult;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("write(1<") != std::string::npos) {
            // One write may carry a whole group's lines.
            for (std::size_t at = line.find("converted "); at != std::string::npos; at = line.find("converted ", at + 1))
                reported += 1;
        } else if (line.find("pwrite64(") != std::string::npos) {
            const std::string file = line.substr(line.find('<'), line.find('>') - line.find('<'));
            if (file.find(kRecordFile) != std::string::npos) continue;  // the record of the run, not a result
            if (file != lastResult && ++results == 6) break;
            lastResult = file;
        }
    }
    EXPECT_EQ(results, 6u);
    EXPECT_GE(reported, 2u) << "results are reported while the next pictures are written";
}

// Starts qivtool with its standard output into `output`, standard error
// to /dev/null.
pid_t startQivtool(const std::vector<std::string>& args, const std::string& output, bool named) {
    std::string command = "exec " + std::string(named ? kNamedTemporaries : "") + " '" + qivtoolPath() + "'";
    for (const std::string& a : args) command += " '" + a + "'";
    command += " >'" + output + "' 2>&1 </dev/null";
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
    // Enough pictures that the batch outlasts its first group's commit
    // (which groups what is done in its first 100 ms) by far: a quick
    // machine converts 2500 of them within that time.
    constexpr std::size_t kPictures = 10000;
    const std::map<std::string, Bytes> expected = makeArt(art, kPictures, 16);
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
        bool replacing;  // every result there already, to be replaced
    };
    std::vector<Case> cases = {{false, SIGINT, false, false}, {false, SIGTERM, false, false},
                               {false, SIGINT, true, false},  {false, SIGINT, false, true},
                               {false, SIGTERM, true, true}};
    if (canHideProc()) {
        for (int s : everySignal) cases.push_back({true, s, false, false});
        cases.push_back({true, SIGINT, true, false});
        cases.push_back({true, SIGTERM, false, true});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.named ? ", named temporary files" : "") +
                     (c.twice ? ", twice" : "") + (c.replacing ? ", replacing results" : ""));
        bool caught = false;
        for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
            fs::remove_all(out);
            if (c.replacing) {
                for (const auto& [path, bytes] : expected) {
                    fs::create_directories((out / path).parent_path());
                    writeFile(out / path, "earlier");
                }
            }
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
            // A signal that came once every picture was done (a quick
            // machine) caught nothing in the middle: again.
            if (caught && !c.twice && reportedResults(readFile(output), out).size() == kPictures) caught = false;
            if (!caught) continue;
            const std::string text = readFile(output);
            const std::set<std::string> reported = reportedResults(text, out);
            if (!c.twice) {
                EXPECT_NE(text.find("qivtool: converted " + std::to_string(reported.size()) + " of " +
                                    std::to_string(kPictures) + " pictures"),
                          std::string::npos)
                    << text.substr(text.size() > 300 ? text.size() - 300 : 0);
                EXPECT_LT(reported.size(), kPictures);
                // A picture cut short is counted as interrupted, not as a
                // failure of its own.
                EXPECT_EQ(text.find(": interrupted\n"), std::string::npos) << text;
                EXPECT_NE(text.find(" pictures, 0 failed"), std::string::npos) << text;
                std::size_t cut = 0;
                for (std::size_t at = text.find("\ninterrupted "); at != std::string::npos;
                     at = text.find("\ninterrupted ", at + 1))
                    ++cut;
                EXPECT_NE(text.find(cut == 0 ? std::string(", interrupted, ") : ", " + std::to_string(cut) + " interrupted, "),
                          std::string::npos)
                    << text.substr(text.size() > 300 ? text.size() - 300 : 0);
            }
            std::set<std::string> present;
            if (fs::exists(out)) {
                for (const auto& entry : fs::recursive_directory_iterator(out))
                    if (entry.is_regular_file() && entry.path().filename() != kRecordFile)
                        present.insert(entry.path().lexically_relative(out).string());
            }
            // The record names every result reported (it is written first)
            // and only results made whole; stopped in its own time, exactly
            // the results reported.
            const std::set<std::string> recorded = recordedResults(out);
            for (const std::string& result : reported) EXPECT_EQ(recorded.count(result), 1u) << result;
            for (const std::string& result : recorded) EXPECT_EQ(readFile(out / result), expected.at(result)) << result;
            if (!c.twice) {
                EXPECT_EQ(recorded, reported);
            }
            EXPECT_FALSE(holdsTemporary(dir.path));
            for (const std::string& result : reported) EXPECT_EQ(readFile(out / result), expected.at(result)) << result;
            if (c.replacing) {
                // The others are the earlier results, whole.
                for (const auto& [path, bytes] : expected) {
                    const Bytes now = readFile(out / path);
                    if (reported.count(path) == 0) {
                        EXPECT_TRUE(now == "earlier" || (c.twice && now == bytes)) << path;
                    }
                }
                EXPECT_EQ(present.size(), expected.size());
            } else if (!c.twice) {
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
