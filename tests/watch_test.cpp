// qivtool watch as an artist's tools meet it: each way of saving gives
// exactly the lines and results expected, one conversion of the finished
// file and none of a part; the output ends as convert --update leaves it;
// an idle watch takes no processor time and no more descriptors.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "fixtures.h"
#include "tool_runner.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

Bytes picture(char value, int side = 4) { return tgaFile(2, 24, side, side, Bytes(side * side * 3, value)); }
Bytes mask(char value, int side = 4) { return tgaFile(3, 8, side, side, Bytes(side * side, value)); }

// The watch tests run one at a time, whatever ctest runs beside them: one
// of them lowers a limit of the whole system for a moment.
struct WatchTestsInTurn {
    int fd = open("/tmp/qivconv-watch-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    WatchTestsInTurn() {
        if (fd >= 0) flock(fd, LOCK_EX);
    }
    ~WatchTestsInTurn() {
        if (fd >= 0) close(fd);
    }
};

// A folder art/ holding one picture, hero.tga, in `dir`.
fs::path artWithHero(const fs::path& dir) {
    fs::create_directories(dir / "art");
    writeFile(dir / "art" / "hero.tga", picture('\x10'));
    return dir / "art";
}

// A watch running in the background, its JSON rows in a file.
struct Watcher {
    pid_t pid = -1;
    fs::path rows;

    Watcher(const fs::path& dir, const std::vector<std::string>& extra, const char* settle = "400",
            const std::string& folder = "art", const std::string& launcher = "")
        : rows(dir / "rows.jsonl") {
        // (A launcher such as strace keeps the leak checker from working.)
        std::string command = (launcher.empty() ? "" : std::string(kTraced)) + "exec " + launcher + " '" + qivtoolPath() + "' watch '" + folder + "' --out-dir out --json --settle " + settle;
        for (const std::string& a : extra) command += " '" + a + "'";
        command += " >'" + rows.string() + "' 2>'" + (dir / "errors").string() + "' </dev/null";
        const std::string cd = "cd '" + dir.string() + "' && " + command;
        const char* argv[] = {"/bin/sh", "-c", cd.c_str(), nullptr};
        if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) pid = -1;
    }
    ~Watcher() { stop(); }

    // The rows so far, as "event path" (the path as the run spells it).
    std::vector<std::string> events() const {
        std::vector<std::string> found;
        std::istringstream lines(readFile(rows));
        for (std::string line; std::getline(lines, line);) {
            const std::size_t e = line.find("{\"event\": \""), p = line.find("\"path\": \"");
            if (e != 0 || p == std::string::npos) continue;
            const std::size_t eEnd = line.find('"', 11), pEnd = line.find('"', p + 9);
            found.push_back(line.substr(11, eEnd - 11) + " " + line.substr(p + 9, pEnd - p - 9));
        }
        return found;
    }

    // Waits until there are `count` rows (or a few seconds pass), then a
    // while longer for any that should not come.
    std::vector<std::string> awaitEvents(std::size_t count) const {
        // Long enough for a loaded machine under the sanitizers; only a
        // failing test waits it out.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (events().size() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(1000ms);
        return events();
    }

    // Interrupts it; its exit status as waitpid gives it.
    int stop() {
        if (pid <= 0) return -1;
        // Under a launcher (strace), the watch is its child.
        std::istringstream children(readFile(fs::path("/proc") / std::to_string(pid) / "task" / std::to_string(pid) / "children"));
        for (pid_t child; children >> child;) kill(child, SIGINT);
        kill(pid, SIGINT);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        return status;
    }
};

// The results under `out` and their bytes (the record left out).
std::map<std::string, Bytes> results(const fs::path& out) {
    std::map<std::string, Bytes> found;
    if (!fs::exists(out)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(out))
        if (entry.is_regular_file() && entry.path().filename() != kRecordFile)
            found[entry.path().lexically_relative(out).generic_string()] = readFile(entry.path());
    return found;
}

void writeSlowly(const fs::path& path, const Bytes& bytes, std::chrono::milliseconds pause) {
    std::ofstream file(path, std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
    file.flush();
    std::this_thread::sleep_for(pause);
    file.write(bytes.data() + bytes.size() / 2, static_cast<std::streamsize>(bytes.size() - bytes.size() / 2));
}

// Each row a way of saving, after a first pass that converts hero.tga:
// the rows that follow it, exactly, and the output folder as convert
// --update (with --prune where the watch prunes) would leave it.
TEST(Watch, EachWayOfSavingGivesOneConversionOfTheFinishedFile) {
    const WatchTestsInTurn inTurn;
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::function<void(const fs::path&)> before;  // more art, before the watch starts
        std::function<void(const fs::path&)> save;
        std::vector<std::string> events;  // after the first pass's "converted art/hero.tga"
    };
    const std::vector<Case> cases = {
        {"written in place, with a pause longer than the settle time mid-file", {}, {},
         [](const fs::path& art) { writeSlowly(art / "slow.tga", picture('\x40', 64), 800ms); },
         {"converted art/slow.tga"}},
        {"a temporary file renamed over the picture", {}, {},
         [](const fs::path& art) {
             writeFile(art / ".hero.tga.XXXXXX", picture('\x55'));
             fs::rename(art / ".hero.tga.XXXXXX", art / "hero.tga");
         },
         {"converted art/hero.tga"}},
        {"a tree copied in at once", {}, {},
         [](const fs::path& art) {
             const fs::path from = art.parent_path() / "elsewhere";
             fs::create_directories(from / "deep");
             writeFile(from / "a.tga", picture('\x01'));
             writeFile(from / "deep" / "b.tga", picture('\x02'));
             ASSERT_EQ(std::system(("cp -r '" + from.string() + "' '" + (art / "copied").string() + "'").c_str()), 0);
         },
         {"converted art/copied/a.tga", "converted art/copied/deep/b.tga"}},
        {"a picture deleted, its result kept and said stale", {}, {},
         [](const fs::path& art) { fs::remove(art / "hero.tga"); }, {"stale art/hero.tga"}},
        {"a picture deleted, its result pruned", {"--prune"}, {}, [](const fs::path& art) { fs::remove(art / "hero.tga"); },
         {"removed art/hero.tga"}},
        {"a picture added beside a mask that had none: the pair converted", {"--mask-suffix", "_a", "--prune"},
         [](const fs::path& art) { writeFile(art / "lone_a.tga", mask('\x50')); },
         [](const fs::path& art) { writeFile(art / "lone.tga", picture('\x51')); }, {"converted art/lone.tga"}},
        {"a picture deleted beside its mask: the result pruned, the mask said to have no picture",
         {"--mask-suffix", "_a", "--prune"},
         [](const fs::path& art) {
             writeFile(art / "pair.tga", picture('\x52'));
             writeFile(art / "pair_a.tga", mask('\x53'));
         },
         [](const fs::path& art) { fs::remove(art / "pair.tga"); }, {"removed art/pair.tga", "failed art/pair_a.tga"}},
        {"a picture renamed, its old result pruned", {"--prune"}, {},
         [](const fs::path& art) { fs::rename(art / "hero.tga", art / "renamed.tga"); },
         {"removed art/hero.tga", "converted art/renamed.tga"}},
        {"a mask saved just after its picture: one conversion of the pair", {"--mask-suffix", "_a"}, {},
         [](const fs::path& art) {
             writeFile(art / "pair.tga", picture('\x60'));
             std::this_thread::sleep_for(50ms);
             writeFile(art / "pair_a.tga", mask('\x70'));
         },
         {"converted art/pair.tga"}},
        {"a folder renamed", {"--prune"},
         [](const fs::path& art) {
             fs::create_directories(art / "sub");
             writeFile(art / "sub" / "c.tga", picture('\x03'));
         },
         [](const fs::path& art) { fs::rename(art / "sub", art / "moved"); },
         {"removed art/sub/c.tga", "converted art/moved/c.tga"}},
        {"git checkout of another branch", {"--prune"},
         [](const fs::path& art) {
             const std::string git = "cd '" + art.string() + "' && git -c user.name=t -c user.email=t@t ";
             writeFile(art / "gone.tga", picture('\x05'));
             ASSERT_EQ(std::system((git + "init -q -b main && " + git + "add -A && " + git + "commit -qm one && " + git +
                                    "checkout -qb other && " + git + "rm -q gone.tga >/dev/null")
                                       .c_str()),
                       0);
             writeFile(art / "hero.tga", picture('\x66'));
             writeFile(art / "only-there.tga", picture('\x06'));
             ASSERT_EQ(std::system((git + "add -A && " + git + "commit -qm two && " + git + "checkout -q main").c_str()), 0);
         },
         [](const fs::path& art) {
             ASSERT_EQ(std::system(("cd '" + art.string() + "' && git checkout -q other").c_str()), 0);
         },
         {"removed art/gone.tga", "converted art/hero.tga", "converted art/only-there.tga"}},
        {"the watched folder itself replaced", {"--prune"}, {},
         [](const fs::path& art) {
             // Made again at once, filled only after a pass has looked at it empty.
             fs::rename(art, art.parent_path() / "art.old");
             fs::create_directories(art);
             std::this_thread::sleep_for(1500ms);
             writeFile(art / "hero.tga", picture('\x77'));
             writeFile(art / "x.tga", picture('\x07'));
         },
         {"removed art/hero.tga", "converted art/hero.tga", "converted art/x.tga"}},
        {"the watched folder moved away and back: nothing removed, nothing converted", {"--prune"}, {},
         [](const fs::path& art) {
             fs::rename(art, art.parent_path() / "art.away");
             std::this_thread::sleep_for(1500ms);
             fs::rename(art.parent_path() / "art.away", art);
         },
         {}},
        {"a picture saved into a folder made after the watch began", {}, {},
         [](const fs::path& art) {
             fs::create_directories(art / "new");
             std::this_thread::sleep_for(50ms);
             writeFile(art / "new" / "d.tga", picture('\x04'));
         },
         {"converted art/new/d.tga"}},
        {"a picture saved into a folder made well before (past any settling)", {}, {},
         [](const fs::path& art) {
             fs::create_directories(art / "later");
             std::this_thread::sleep_for(2s);
             writeFile(art / "later" / "e.tga", picture('\x08'));
         },
         {"converted art/later/e.tga"}},
        {"a folder moved in from outside, then a picture saved into it", {}, {},
         [](const fs::path& art) {
             fs::create_directories(art.parent_path() / "outside" / "inner");
             fs::rename(art.parent_path() / "outside", art / "moved-in");
             std::this_thread::sleep_for(1500ms);
             writeFile(art / "moved-in" / "inner" / "f.tga", picture('\x09'));
         },
         {"converted art/moved-in/inner/f.tga"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path art = artWithHero(dir.path);
        if (c.before) c.before(art);
        Watcher watcher(dir.path, c.options);
        ASSERT_GT(watcher.pid, 0);
        const std::size_t first = c.before ? 2 : 1;
        ASSERT_EQ(watcher.awaitEvents(first).size(), first) << readFile(watcher.rows) << readFile(dir.path / "errors");
        c.save(art);
        const std::vector<std::string> got = watcher.awaitEvents(first + c.events.size());
        // The rows, in any order: a busy machine may split a save over passes.
        std::vector<std::string> after(got.begin() + static_cast<long>(first), got.end()), expected = c.events;
        std::sort(after.begin(), after.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(after, expected) << readFile(watcher.rows) << readFile(dir.path / "errors");
        const int status = watcher.stop();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
        EXPECT_EQ(readFile(dir.path / "errors"), "");
        // The output as convert --update leaves it.
        std::vector<std::string> args = {"convert", "art", "--out-dir", (dir.path / "again").string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const std::string cd = "cd '" + dir.path.string() + "' &&";
        EXPECT_LE(runQivtool(args, cd).status, 1);
        const std::map<std::string, Bytes> watched = results(dir.path / "out"), converted = results(dir.path / "again");
        for (const auto& [name, bytes] : converted) EXPECT_TRUE(watched.count(name) && watched.at(name) == bytes) << name;
        const bool pruning = std::find(c.options.begin(), c.options.end(), "--prune") != c.options.end();
        if (pruning) {
            EXPECT_EQ(watched.size(), converted.size());
        }
    }
}

// However the folder watched is spelled, a picture still being written
// (a pause longer than the settle time mid-file) waits for its close: one
// conversion, of the finished file. (The files still open are kept as the
// system spells them; a run compares paths in one form.)
TEST(Watch, EverySpellingOfTheFolderWaitsForAFileStillWritten) {
    const WatchTestsInTurn inTurn;
    ScratchDir top;
    for (const std::string& spelling : {std::string("."), std::string("./art/"), std::string("art/../art"),
                                        std::string("art"), (top.path / "x" / "art").string()}) {
        SCOPED_TRACE(spelling);
        const fs::path dir = top.path / "x";
        fs::remove_all(dir);
        const fs::path art = artWithHero(dir);
        // (Watching ".", its rows and results lie inside what it watches.)
        Watcher watcher(dir, {}, "400", spelling);
        ASSERT_GT(watcher.pid, 0);
        ASSERT_EQ(watcher.awaitEvents(1).size(), 1u) << readFile(watcher.rows) << readFile(dir / "errors");
        const Bytes slow = picture('\x40', 64);
        writeSlowly(art / "slow.tga", slow, 800ms);
        const std::vector<std::string> got = watcher.awaitEvents(2);
        ASSERT_EQ(got.size(), 2u) << readFile(watcher.rows) << readFile(dir / "errors");
        EXPECT_EQ(got[1].rfind("converted ", 0), 0u) << got[1];
        EXPECT_EQ(fs::path(got[1].substr(10)).filename(), "slow.tga") << got[1];
        watcher.stop();
        EXPECT_EQ(readFile(dir / "out" / "art" / "slow.qiv").size() + readFile(dir / "out" / "slow.qiv").size(),
                  16u + 64 * 64 * 4);
    }
}

// Each file settles on its own: a log appended to and a picture saved over
// and over, every 100 ms, hold back neither another picture saved once nor
// each other; the busy picture converts once it is still; a broken picture
// is said once, not again at every pass.
TEST(Watch, OneBusyFileHoldsNothingBack) {
    const WatchTestsInTurn inTurn;
    ScratchDir dir;
    const fs::path art = artWithHero(dir.path);
    writeFile(art / "broken.tga", "not a picture at all");
    Watcher watcher(dir.path, {});
    ASSERT_GT(watcher.pid, 0);
    ASSERT_EQ(watcher.awaitEvents(2).size(), 2u) << readFile(watcher.rows) << readFile(dir.path / "errors");
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        for (int i = 0; !stop; ++i) {
            std::ofstream(art / "log.txt", std::ios::app) << "line " << i << "\n";
            writeFile(art / "busy.tga", picture(static_cast<char>(i)));
            std::this_thread::sleep_for(100ms);
        }
    });
    std::this_thread::sleep_for(500ms);
    writeFile(art / "once.tga", picture('\x33'));
    const auto saved = std::chrono::steady_clock::now();
    bool arrived = false;
    while (!arrived && std::chrono::steady_clock::now() - saved < 8s) {
        const std::vector<std::string> rows = watcher.events();
        arrived = std::find(rows.begin(), rows.end(), "converted art/once.tga") != rows.end();
        if (!arrived) std::this_thread::sleep_for(20ms);
    }
    const auto waited = std::chrono::steady_clock::now() - saved;
    stop = true;
    busy.join();
    EXPECT_TRUE(arrived) << readFile(watcher.rows);
    EXPECT_LT(waited, 6s) << "held back by the busy files";
    const std::vector<std::string> rows = watcher.awaitEvents(4);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), "converted art/busy.tga"), 1) << readFile(watcher.rows);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), "failed art/broken.tga"), 1) << readFile(watcher.rows);
    EXPECT_EQ(results(dir.path / "out").at("busy.qiv").size(), 16u + 4 * 4 * 4);
}

// A picture saved again while a pass reads it (strace holds each read of
// it for a second) is not said converted from the save it read: the pass
// fails it without a word, the next converts the last save, and the rows
// are the first picture's and the last's, the result the last's.
TEST(Watch, APictureChangedWhileReadIsNotSaidConverted) {
    if (!haveStrace()) GTEST_SKIP() << "needs strace";
    const WatchTestsInTurn inTurn;
    ScratchDir dir;
    const fs::path art = artWithHero(dir.path);
    const fs::path hero = fs::canonical(art / "hero.tga");
    Watcher watcher(dir.path, {}, "100", "art",
                    "strace -f -qq -o /dev/null -P '" + hero.string() +
                        "' -e trace=pread64 -e inject=pread64:delay_exit=1000000");
    ASSERT_GT(watcher.pid, 0);
    ASSERT_EQ(watcher.awaitEvents(1).size(), 1u) << readFile(watcher.rows) << readFile(dir.path / "errors");
    // The second save lands while the pass of the first waits in its first read.
    writeFile(hero, picture('\x20'));
    std::this_thread::sleep_for(500ms);
    writeFile(hero, picture('\x30'));
    fs::create_directories(dir.path / "expected");
    writeFile(dir.path / "expected" / "hero.tga", picture('\x30'));
    ASSERT_EQ(runQivtool({"convert", (dir.path / "expected" / "hero.tga").string(), "-o", (dir.path / "expected" / "hero.qiv").string()}).status, 0);
    const Bytes last = readFile(dir.path / "expected" / "hero.qiv");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline &&
           (watcher.events().size() < 2 || readFile(dir.path / "out" / "hero.qiv") != last))
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(3s);
    const std::vector<std::string> rows = watcher.events();
    watcher.stop();
    EXPECT_EQ(rows, (std::vector<std::string>{"converted art/hero.tga", "converted art/hero.tga"})) << readFile(watcher.rows);
}

// The feed an engine reads: every row's event is one the guide lists; a
// result whose picture is gone is said stale on the first pass and as each
// picture goes (without --prune), once each; a failure once.
TEST(Watch, TheFeedSaysEachEventOnceAndAsTheGuideLists) {
    const WatchTestsInTurn inTurn;
    ScratchDir dir;
    const fs::path art = artWithHero(dir.path);
    writeFile(art / "old.tga", picture('\x21'));
    ASSERT_EQ(runQivtool({"convert", "art", "--out-dir", "out"}, "cd '" + dir.path.string() + "' &&").status, 0);
    fs::remove(art / "old.tga");
    writeFile(art / "broken.tga", "not a picture");
    Watcher watcher(dir.path, {});
    ASSERT_GT(watcher.pid, 0);
    // The first pass: the old result stale, the broken picture failed.
    ASSERT_EQ(watcher.awaitEvents(2).size(), 2u) << readFile(watcher.rows);
    writeFile(art / "new.tga", picture('\x44'));
    ASSERT_EQ(watcher.awaitEvents(3).size(), 3u) << readFile(watcher.rows);
    fs::remove(art / "hero.tga");
    ASSERT_EQ(watcher.awaitEvents(4).size(), 4u) << readFile(watcher.rows);
    writeFile(art / "more.tga", picture('\x55'));
    std::vector<std::string> rows = watcher.awaitEvents(5);
    watcher.stop();
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"converted art/more.tga", "converted art/new.tga", "failed art/broken.tga",
                                               "stale art/hero.tga", "stale art/old.tga"}))
        << readFile(watcher.rows);
    // The guide's list of events holds every one the feed gave.
    const std::string guide = readFile(fs::path(QIVCONV_FIXTURES) / ".." / ".." / "docs" / "qivtool.md");
    const std::size_t list = guide.find("The events:");
    ASSERT_NE(list, std::string::npos);
    const std::string listed = guide.substr(list, guide.find("`--once`", list) - list);
    std::istringstream lines(readFile(watcher.rows));
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find("\"event\": \"");
        ASSERT_NE(at, std::string::npos) << line;
        const std::string event = line.substr(at + 10, line.find('"', at + 10) - at - 10);
        EXPECT_NE(listed.find("`" + event + "`"), std::string::npos) << event << " is not in the guide's list";
    }
}

// A second watch into the same output folder is refused, naming the first
// (two would each convert every save); the first goes on.
TEST(Watch, OneWatchAtATimeFollowsIntoAnOutputFolder) {
    const WatchTestsInTurn inTurn;
    ScratchDir dir;
    const fs::path art = artWithHero(dir.path);
    Watcher watcher(dir.path, {});
    ASSERT_GT(watcher.pid, 0);
    ASSERT_EQ(watcher.awaitEvents(1).size(), 1u) << readFile(watcher.rows);
    const ToolResult second = runQivtool({"watch", "art", "--out-dir", "out"}, "cd '" + dir.path.string() + "' &&", "timeout 20");
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_NE(second.err.find("another watch (pid " + std::to_string(watcher.pid) + ") follows into out already"),
              std::string::npos)
        << second.err;
    // --once, as a CI step, runs beside it (the record's lock keeps them apart).
    EXPECT_EQ(runQivtool({"watch", "art", "--out-dir", "out", "--once"}, "cd '" + dir.path.string() + "' &&", "timeout 20").status, 0);
    writeFile(art / "next.tga", picture('\x31'));
    EXPECT_EQ(watcher.awaitEvents(2).size(), 2u) << readFile(watcher.rows);
}

// Thousands of files at once (more events than the system's queue may
// hold, which makes the watch look at everything again): all converted,
// and the output exactly as convert --update leaves it.
TEST(Watch, AFloodOfFilesEndsAsConvertLeavesIt) {
    const WatchTestsInTurn inTurn;
    ScratchDir dir;
    const fs::path art = artWithHero(dir.path);
    Watcher watcher(dir.path, {});
    ASSERT_EQ(watcher.awaitEvents(1).size(), 1u);
    const fs::path from = dir.path / "flood";
    for (int i = 0; i < 3000; ++i) {
        fs::create_directories(from / std::to_string(i % 30));
        writeFile(from / std::to_string(i % 30) / (std::to_string(i) + ".tga"), picture(static_cast<char>(i), 2));
    }
    ASSERT_EQ(std::system(("cp -r '" + from.string() + "' '" + (art / "flood").string() + "'").c_str()), 0);
    const std::vector<std::string> got = watcher.awaitEvents(3001);
    EXPECT_EQ(got.size(), 3001u);
    watcher.stop();
    ASSERT_EQ(runQivtool({"convert", "art", "--out-dir", (dir.path / "again").string()}, "cd '" + dir.path.string() + "' &&").status, 0);
    EXPECT_TRUE(results(dir.path / "out") == results(dir.path / "again"));
}

// The system's queue of changes overflowing (its length lowered, as root,
// for the moment the watch starts): the watch looks at everything again,
// and the output ends as convert --update leaves it.
TEST(Watch, AnOverflowOfTheQueueIsARescan) {
    const WatchTestsInTurn inTurn;
    const fs::path limit = "/proc/sys/fs/inotify/max_queued_events";
    const Bytes before = geteuid() == 0 ? readFile(limit) : Bytes();
    if (before.empty()) GTEST_SKIP() << "needs root";
    ScratchDir dir;
    const fs::path art = artWithHero(dir.path);
    // 200 pictures there from the start, each then written again: an
    // overflow made of writes alone, which must start a pass of its own.
    for (int i = 0; i < 200; ++i) writeFile(art / ("p" + std::to_string(i) + ".tga"), picture(static_cast<char>(i), 2));
    writeFile(limit, "16\n");
    Watcher watcher(dir.path, {});
    const bool started = watcher.awaitEvents(201).size() == 201;
    writeFile(limit, before);
    ASSERT_TRUE(started) << readFile(watcher.rows);
    // Written while the watch is stopped, so that the queue overflows.
    kill(watcher.pid, SIGSTOP);
    for (int i = 0; i < 200; ++i) writeFile(art / ("p" + std::to_string(i) + ".tga"), picture(static_cast<char>(i + 1), 2));
    kill(watcher.pid, SIGCONT);
    EXPECT_EQ(watcher.awaitEvents(401).size(), 401u);
    EXPECT_NE(readFile(watcher.rows).find("{\"event\": \"rescan\", \"reason\": \"the system's queue of changes overflowed\"}"),
              std::string::npos)
        << "an overflow said in the feed";
    // A tree copied in during an overflow: its folders watched after it.
    const fs::path from = dir.path / "many";
    fs::create_directories(from / "deep");
    for (int i = 0; i < 200; ++i) writeFile(from / "deep" / (std::to_string(i) + ".tga"), picture(static_cast<char>(i), 2));
    kill(watcher.pid, SIGSTOP);
    ASSERT_EQ(std::system(("cp -r '" + from.string() + "' '" + (art / "many").string() + "'").c_str()), 0);
    kill(watcher.pid, SIGCONT);
    EXPECT_EQ(watcher.awaitEvents(601).size(), 601u);
    writeFile(art / "many" / "deep" / "later.tga", picture('\x7f', 2));
    EXPECT_EQ(watcher.awaitEvents(602).size(), 602u) << "a folder made during the overflow is watched";
    watcher.stop();
    ASSERT_EQ(runQivtool({"convert", "art", "--out-dir", (dir.path / "again").string()}, "cd '" + dir.path.string() + "' &&").status, 0);
    EXPECT_TRUE(results(dir.path / "out") == results(dir.path / "again"));
}

// Ctrl-C while a large picture is converted: the watch ends by the signal,
// leaves no temporary file, and the result is whole or not there.
TEST(Watch, AnInterruptDuringAConversionLeavesNothingHalfDone) {
    const WatchTestsInTurn inTurn;
    ScratchDir dir;
    const fs::path art = dir.path / "art";
    fs::create_directories(art);
    const Bytes big = tgaFile(2, 24, 2048, 2048, Bytes(2048 * 2048 * 3, '\x22'));
    writeFile(art / "big.tga", big);
    Watcher watcher(dir.path, {});
    std::this_thread::sleep_for(30ms);
    const int status = watcher.stop();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path))
        EXPECT_EQ(entry.path().filename().string().find(".qivconv-"), std::string::npos) << entry.path();
    const fs::path result = dir.path / "out" / "big.qiv";
    if (fs::exists(result)) {
        EXPECT_EQ(fs::file_size(result), 16u + 2048u * 2048u * 4u);
    }
    // A conversion cut short is said so, never as a failure.
    for (const std::string& row : watcher.events())
        EXPECT_TRUE(row == "converted art/big.tga" || row == "interrupted art/big.tga") << row;
}

// A folder the system's limit of watches leaves out is a line with the
// reason and how to raise the limit, not a silent gap (the limit lowered
// in a user namespace of the test's own).
TEST(Watch, AFolderBeyondTheLimitOfWatchesIsSaid) {
    const WatchTestsInTurn inTurn;
    if (std::system("unshare -U -r true 2>/dev/null") != 0) GTEST_SKIP() << "no user namespaces here";
    ScratchDir dir;
    fs::create_directories(dir.path / "art" / "a" / "b" / "c");
    writeFile(dir.path / "art" / "a" / "b" / "c" / "deep.tga", picture('\x10'));
    const ToolResult r = runQivtool({"watch", "art", "--out-dir", "out", "--once"}, "cd '" + dir.path.string() + "' &&",
                                    "unshare -U -r sh -c 'echo 2 > /proc/sys/user/max_inotify_watches && exec \"$0\" \"$@\"'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("qivtool watch: not watched: art/a/b and what lies below it: the system's limit of watched "
                         "folders"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("raise it, as root: sysctl fs.inotify.max_user_watches="), std::string::npos) << r.err;
    // The first pass converts it all the same.
    EXPECT_TRUE(fs::exists(dir.path / "out" / "a" / "b" / "c" / "deep.qiv"));

    // No watch at all: the folder is named, and the pass still converts.
    fs::remove_all(dir.path / "out");
    const auto limited = [](const char* limit) {
        return std::string("unshare -U -r sh -c 'echo 0 > /proc/sys/user/") + limit + " && exec \"$0\" \"$@\"'";
    };
    ToolResult none = runQivtool({"watch", "art", "--out-dir", "out", "--once"}, "cd '" + dir.path.string() + "' &&",
                                 limited("max_inotify_watches"));
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_NE(none.err.find("qivtool watch: not watched: art and what lies below it: "), std::string::npos) << none.err;
    EXPECT_TRUE(fs::exists(dir.path / "out" / "a" / "b" / "c" / "deep.qiv"));
    // No watching program at all: the limit named, and how to raise it.
    none = runQivtool({"watch", "art", "--out-dir", "out", "--once"}, "cd '" + dir.path.string() + "' &&",
                      limited("max_inotify_instances"));
    EXPECT_EQ(none.status, 1) << none.err;
    EXPECT_NE(none.err.find("fs.inotify.max_user_instances"), std::string::npos) << none.err;
    EXPECT_EQ(none.err.find("Too many open files"), std::string::npos) << none.err;
}

// Quiet when nothing happens: no processor time while idle, and as many
// descriptors after a thousand saves as before them.
TEST(Watch, IdleIsFreeAndSavesLeakNothing) {
    const WatchTestsInTurn inTurn;
    ScratchDir dir;
    const fs::path art = artWithHero(dir.path);
    Watcher watcher(dir.path, {}, "0");
    ASSERT_EQ(watcher.awaitEvents(1).size(), 1u);
    // The watch is the shell's exec: its pid is the watcher's.
    const fs::path fds = "/proc/" + std::to_string(watcher.pid) + "/fd";
    const auto descriptors = [&] { return std::distance(fs::directory_iterator(fds), fs::directory_iterator()); };
    const auto cpu = [&] {
        std::istringstream stat(readFile("/proc/" + std::to_string(watcher.pid) + "/stat"));
        std::string field;
        long long utime = 0, stime = 0;
        for (int i = 1; i <= 15 && stat >> field; ++i) {
            if (i == 14) utime = std::stoll(field);
            if (i == 15) stime = std::stoll(field);
        }
        return utime + stime;
    };
    const auto before = descriptors();
    for (int i = 0; i < 1000; ++i) writeFile(art / "hero.tga", picture(static_cast<char>(i)));
    watcher.awaitEvents(2);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(descriptors(), before);
    const long long idle = cpu();
    std::this_thread::sleep_for(10s);
    EXPECT_EQ(cpu(), idle) << "processor time while idle";
    EXPECT_EQ(readFile(dir.path / "out" / "hero.qiv"), qivFile(4, 4, [] {
                  Bytes px;
                  for (int i = 0; i < 16; ++i) px += Bytes("\xe7\xe7\xe7\xff", 4);
                  return px;
              }()));
}

}  // namespace

#else  // Windows, under Wine where its file notifications allow

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fixtures.h"
#include "tool_runner.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// A picture copied in, a folder made and filled, a picture deleted under
// --prune: each followed by its row, through ReadDirectoryChangesW.
TEST(Watch, FollowsTheArtOnWindows) {
    ScratchDir dir;
    const fs::path art = dir.path / "art", rows = dir.path / "rows.jsonl";
    fs::create_directories(art);
    const Bytes picture = tgaFile(2, 24, 2, 2, Bytes(12, '\x10'));
    writeFile(art / "hero.tga", picture);
    std::wstring command = L"\"" + fs::path(qivtoolPath()).wstring() + L"\" watch \"" + art.wstring() + L"\" --out-dir \"" +
                           (dir.path / "out").wstring() + L"\" --json --prune --settle 200";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileW(rows.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    startup.hStdError = out;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process));
    CloseHandle(out);
    const auto await = [&](const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (readFile(rows).find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        return readFile(rows).find(text) != std::string::npos;
    };
    EXPECT_TRUE(await("\"event\": \"converted\", \"path\": ")) << readFile(rows);
    // A second watch into the same output folder is refused.
    const ToolResult second = runQivtool({"watch", art.string(), "--out-dir", (dir.path / "out").string()});
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_NE(second.err.find("another watch follows into"), std::string::npos) << second.err;
    writeFile(art / "two.tga", picture);
    EXPECT_TRUE(await("two.qiv")) << readFile(rows);
    fs::create_directories(art / "sub");
    writeFile(art / "sub" / "three.tga", picture);
    EXPECT_TRUE(await("three.qiv")) << readFile(rows);
    fs::remove(art / "two.tga");
    EXPECT_TRUE(await("\"event\": \"removed\"")) << readFile(rows);
    // Written by a program that holds the file through a pause longer than
    // the settle time: no row until it lets go, then one, of the whole.
    {
        const Bytes whole = tgaFile(2, 24, 64, 64, Bytes(64 * 64 * 3, '\x40'));
        HANDLE writer = CreateFileW((art / "held.tga").wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(writer, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        WriteFile(writer, whole.data(), static_cast<DWORD>(whole.size() / 2), &written, nullptr);
        std::this_thread::sleep_for(1000ms);
        EXPECT_EQ(readFile(rows).find("held."), std::string::npos) << "a row while the file was held\n" << readFile(rows);
        WriteFile(writer, whole.data() + whole.size() / 2, static_cast<DWORD>(whole.size() - whole.size() / 2), &written,
                  nullptr);
        CloseHandle(writer);
        EXPECT_TRUE(await("held.qiv")) << readFile(rows);
        std::this_thread::sleep_for(600ms);
        const std::string text = readFile(rows);
        EXPECT_EQ(text.find("held.qiv"), text.rfind("held.qiv")) << "one row for it\n" << text;
        EXPECT_EQ(text.find("\"event\": \"failed\""), std::string::npos) << text;
        EXPECT_EQ(readFile(dir.path / "out" / "held.qiv").size(), 16u + 64 * 64 * 4);
    }
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    EXPECT_TRUE(fs::exists(dir.path / "out" / "sub" / "three.qiv"));
    EXPECT_FALSE(fs::exists(dir.path / "out" / "two.qiv"));
}

}  // namespace
#endif
