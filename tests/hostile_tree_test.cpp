// What a stranger's art tree and a neighbour's output folder can make the
// tool do: names are data for Make and Ninja, prune removes only what this
// user's own record made and only inside the output folder, and a record
// that is huge, hard-linked or locked by another run neither aborts, nor
// is written through, nor hangs a run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <zlib.h>

#include "fixtures.h"
#include "tool_runner.h"

namespace fs = std::filesystem;

namespace {

Bytes picture(char tone) { return tgaFile(2, 24, 2, 2, Bytes(12, tone)); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One picture converted into an output folder with --update: its run and
// its record.
struct OneRun {
    fs::path art, out, record;
    std::vector<std::string> run;
};
OneRun convertedOnce(const fs::path& folder) {
    OneRun one{folder / "art", folder / "out", folder / "out" / ".qivtool-record.jsonl", {}};
    fs::create_directories(one.art);
    writeFile(one.art / "a.tga", picture('\x01'));
    one.run = {"convert", one.art.string(), "--out-dir", one.out.string(), "--update"};
    EXPECT_EQ(runQivtool(one.run).status, 0);
    return one;
}

// A record is replaced whole: a snapshot's hard link keeps its bytes, and
// a record name linked to another file never writes into that file.
TEST(HostileTree, TheRecordIsNeverWrittenThroughALink) {
    ScratchDir dir;
    const OneRun one = convertedOnce(dir.path);
    const fs::path &art = one.art, &record = one.record;
    const std::vector<std::string>& run = one.run;
    fs::create_directories(dir.path / "snapshot");
    fs::create_hard_link(record, dir.path / "snapshot" / "record");
    const std::string before = readFile(record);
    writeFile(art / "b.tga", picture('\x02'));
    EXPECT_EQ(runQivtool(run).status, 0);
    EXPECT_EQ(readFile(dir.path / "snapshot" / "record"), before);
    EXPECT_NE(readFile(record), before);
    EXPECT_EQ(fs::hard_link_count(record), 1u);

    writeFile(dir.path / "victim.txt", "the user's own notes\n");
    fs::remove(record);
    fs::create_hard_link(dir.path / "victim.txt", record);
    EXPECT_EQ(runQivtool(run).status, 0);
    EXPECT_EQ(readFile(dir.path / "victim.txt"), "the user's own notes\n");
    EXPECT_TRUE(contains(readFile(record), "\"qivtool_record\": 1"));
    // Nothing of the new records' making is left beside them.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(one.out)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{".qivtool-record.jsonl", "a.qiv", "b.qiv"}));
}

#ifndef _WIN32

bool have(const char* program) { return std::system((std::string("command -v ") + program + " >/dev/null").c_str()) == 0; }

// A word for a shell line: the whole of it in single quotes.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a build tool in `folder`; how many times the rule ran, from its log.
struct Build {
    int status;
    int rebuilds;
    std::string output;
};
Build build(const fs::path& folder, const std::string& tool) {
    const fs::path log = folder / "rule.log";
    const std::size_t before = fs::exists(log) ? readFile(log).size() : 0;
    const std::string line = "cd " + quoted(folder.string()) + " && " + tool + " > build.out 2>&1";
    const int status = std::system(line.c_str());
    const std::size_t after = fs::exists(log) ? readFile(log).size() : 0;
    return {status, static_cast<int>(after - before) / 2, readFile(folder / "build.out")};  // "x\n" a run
}

// One tree, with one rule that converts it, for Make and for Ninja.
void writeBuildFiles(const fs::path& folder) {
    const std::string run = quoted(qivtoolPath()) + " convert art --out-dir out --update --prune --depfile out/stamp.d";
    writeFile(folder / "Makefile", "out/stamp:\n\techo x >> rule.log; " + run + " && touch out/stamp\n-include out/stamp.d\n");
    writeFile(folder / "build.ninja", "rule q\n  command = echo x >> rule.log; " + run + " && touch out/stamp\n"
                                      "  depfile = out/stamp.d\n  deps = gcc\nbuild out/stamp: q\n");
}

// Names from strangers' trees that both tools must read back as they are.
const char* const kCarried[] = {"sp ace.tga", "ha#sh.tga", "dol$lar.tga", "a:b.tga", "50%.tga", "-lead.tga",
                                "ui (old)/x.tga", "back\\slash.tga", "non\xff" "utf8.tga", "~tilde.tga",
                                "paren(1).tga", "half[.tga", "a!b.tga", "at@{x}.tga", "%d-%s.tga"};

// Every picture edited in turn makes exactly one rebuild; a build with
// nothing changed does nothing; nothing in a name runs.
TEST(HostileTree, EveryNameReadsBackInMakeAndNinja) {
    for (const char* tool : {"make -s", "ninja"}) {
        SCOPED_TRACE(tool);
        if (!have(tool[0] == 'm' ? "make" : "ninja")) GTEST_SKIP() << tool << " is not installed";
        ScratchDir dir;
        fs::create_directories(dir.path / "art" / "ui (old)");
        // Saved a while ago: an edit is then newer than any build.
        for (const char* name : kCarried) {
            writeFile(dir.path / "art" / name, picture('\x10'));
            fs::last_write_time(dir.path / "art" / name, fs::file_time_type::clock::now() - std::chrono::minutes(5));
        }
        writeBuildFiles(dir.path);
        Build b = build(dir.path, tool);
        ASSERT_EQ(b.status, 0) << b.output;
        EXPECT_EQ(b.rebuilds, 1) << b.output;
        b = build(dir.path, tool);
        EXPECT_EQ(b.rebuilds, 0) << "a second build does nothing\n" << b.output;
        for (const char* name : kCarried) {
            SCOPED_TRACE(name);
            const fs::path path = dir.path / "art" / name;
            fs::last_write_time(path, fs::file_time_type::clock::now());
            // The file system stamps the build's outputs by a clock that
            // lags this one by up to a tick: past it, an output made now is
            // newer than the edit, as an output made after an edit is.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            b = build(dir.path, tool);
            EXPECT_EQ(b.status, 0) << b.output;
            EXPECT_EQ(b.rebuilds, 1) << b.output;
            EXPECT_EQ(build(dir.path, tool).rebuilds, 0);
        }
        // A picture deleted: one rebuild, no "No rule to make target".
        fs::remove(dir.path / "art" / "50%.tga");
        b = build(dir.path, tool);
        EXPECT_EQ(b.status, 0) << b.output;
        EXPECT_EQ(b.rebuilds, 1) << b.output;
        EXPECT_FALSE(fs::exists(dir.path / "out" / "50%.qiv"));
    }
}

// A name no dependency file can carry is converted, said and fails the
// run: the build stops loudly, and nothing of the name runs.
TEST(HostileTree, ANameADependencyFileCannotCarryStopsTheBuild) {
    struct Row {
        const char* name;
        const char* why;
    };
    const Row rows[] = {
        {"x!=touch${IFS}PWNED.tga", "'=' as an assignment"},
        {"semi;colon.tga", "';'"},
        {"pi|pe.tga", "'|'"},
        {"it's.tga", "quotes"},
        {"tab\t.tga", "control character"},
        {"new\nline.tga", "control character"},
        {"st*r.tga", "wildcards"},
        {"br[1].tga", "'[...]'"},
        {"amp&.tga", "'&'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        fs::create_directories(dir.path / "art");
        writeFile(dir.path / "art" / row.name, picture('\x20'));
        writeFile(dir.path / "art" / "plain.tga", picture('\x30'));
        const ToolResult r = runQivtool({"convert", (dir.path / "art").string(), "--out-dir", (dir.path / "out").string(),
                                         "--depfile", (dir.path / "out" / "stamp.d").string()});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, "cannot name")) << r.err;
        EXPECT_TRUE(contains(r.err, row.why)) << r.err;
        EXPECT_TRUE(fs::exists(dir.path / "out" / (fs::path(row.name).stem().string() + ".qiv"))) << "still converted";
        const std::string depfile = readFile(dir.path / "out" / "stamp.d");
        EXPECT_TRUE(contains(depfile, "plain.tga")) << depfile;
        EXPECT_FALSE(contains(depfile, fs::path(row.name).stem().string())) << depfile;
    }
    if (!have("make")) return;
    // Through Make: the build fails every time, and the name runs nothing.
    ScratchDir dir;
    fs::create_directories(dir.path / "art");
    writeFile(dir.path / "art" / "x!=touch${IFS}PWNED.tga", picture('\x20'));
    writeBuildFiles(dir.path);
    for (int i = 0; i < 2; ++i) {
        const Build b = build(dir.path, "make -s");
        EXPECT_NE(b.status, 0) << b.output;
        EXPECT_TRUE(contains(b.output, "cannot name")) << b.output;
    }
    EXPECT_FALSE(fs::exists(dir.path / "PWNED"));
}

std::string crc32Hex(const std::string& text) {
    char hex[12];
    std::snprintf(hex, sizeof hex, "%08lx",
                  crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
    return hex;
}

// The record's line for `result` as the tool would seal it, with `result`
// renamed and its stamp and size those of the file `as`.
std::string forgedLine(const std::string& text, const std::string& result, const std::string& renamed, const fs::path& as) {
    const std::size_t at = text.find("{\"result\": \"" + result + "\"");
    if (at == std::string::npos) return {};
    std::string line = text.substr(at, text.find('\n', at) - at);
    struct stat file;
    if (stat(as.c_str(), &file) != 0) return {};
    const std::size_t stampAt = line.find("\"result_stamp\": [");
    const std::size_t stampEnd = line.find(']', stampAt);
    char stamp[160];
    std::snprintf(stamp, sizeof stamp, "\"result_stamp\": [%lld, %lld, %lld, %llu", static_cast<long long>(file.st_size),
                  static_cast<long long>(file.st_mtim.tv_sec) * 1000000000LL + file.st_mtim.tv_nsec,
                  static_cast<long long>(file.st_ctim.tv_sec) * 1000000000LL + file.st_ctim.tv_nsec,
                  static_cast<unsigned long long>(file.st_ino));
    line = line.substr(0, stampAt) + stamp + line.substr(stampEnd);
    line.replace(line.find(result), result.size(), renamed);
    const std::size_t bytes = line.find("\"bytes\": ");
    line.replace(bytes, line.find(',', bytes) - bytes, "\"bytes\": " + std::to_string(file.st_size));
    line = line.substr(0, line.rfind(", \"check\": \""));
    return line + ", \"check\": \"" + crc32Hex(line) + "\"}\n";
}

// A record that names the user's own files, with their real stamps, makes
// prune remove nothing that is not a result it could have made; one that
// another user can write (or owns) is not believed at all.
TEST(HostileTree, PruneRemovesOnlyResultsOfTheUsersOwnRecord) {
    ScratchDir dir;
    const fs::path art = dir.path / "art", out = dir.path / "out";
    fs::create_directories(art);
    writeFile(art / "a.tga", picture('\x10'));
    writeFile(art / "b.tga", picture('\x20'));
    const std::vector<std::string> run = {"convert", art.string(), "--out-dir", out.string(), "--update", "--prune"};
    ASSERT_EQ(runQivtool(run).status, 0);
    const fs::path record = out / ".qivtool-record.jsonl";
    struct stat info;
    ASSERT_EQ(stat(record.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 022, 0u) << "no other user can write a new record";

    // A forged line for the user's notes, with their true stamp and size.
    writeFile(out / "notes.txt", Bytes(1032, 'n'));
    const std::string text = readFile(record);
    const std::string line = forgedLine(text, "b.qiv", "notes.txt", out / "notes.txt");
    ASSERT_FALSE(line.empty()) << text;
    writeFile(record, text + line);
    ToolResult r = runQivtool(run);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(out / "notes.txt"));
    EXPECT_TRUE(contains(r.out, "kept: its name is not a result's (.qiv)")) << r.out;

    // A record others can write: nothing in it is believed, nothing removed.
    fs::remove(art / "b.tga");
    ASSERT_EQ(chmod(record.c_str(), 0666), 0);
    r = runQivtool(run);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(out / "b.qiv"));
    EXPECT_TRUE(contains(r.err, "is not believed (other users can write it)")) << r.err;
    EXPECT_TRUE(contains(r.out, "converted " + (art / "a.tga").string())) << "not up to date by it\n" << r.out;
    // This run's record took its place: the next one believes it.
    r = runQivtool(run);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "up to date " + (art / "a.tga").string())) << r.out;

    if (geteuid() != 0) return;
    // Another user's record: believed for nothing either.
    writeFile(art / "b.tga", picture('\x20'));
    ASSERT_EQ(runQivtool(run).status, 0);
    fs::remove(art / "b.tga");
    ASSERT_EQ(chown(record.c_str(), 65534, 65534), 0);
    r = runQivtool(run);
    EXPECT_TRUE(contains(r.err, "is not believed (it belongs to another user)")) << r.err;
    EXPECT_TRUE(fs::exists(out / "b.qiv")) << "nothing removed by another's record";
    EXPECT_TRUE(contains(r.out, "converted " + (art / "a.tga").string())) << r.out;
}

// A folder inside the output folder swapped again and again with a link
// to another folder while prune runs: nothing outside is ever removed.
TEST(HostileTree, PruneNeverLeavesTheOutputFolderWhileFoldersAreSwapped) {
    ScratchDir dir;
    const fs::path art = dir.path / "art", out = dir.path / "out", elsewhere = dir.path / "elsewhere";
    constexpr int kFiles = 1500;
    fs::create_directories(art / "sub");
    fs::create_directories(elsewhere);
    writeFile(art / "keep.tga", picture('\x01'));
    for (int i = 0; i < kFiles; ++i) writeFile(art / "sub" / ("p" + std::to_string(i) + ".tga"), picture('\x02'));
    ASSERT_EQ(runQivtool({"convert", art.string(), "--out-dir", out.string()}).status, 0);
    for (int i = 0; i < kFiles; ++i) writeFile(elsewhere / ("p" + std::to_string(i) + ".qiv"), "the user's own");
    fs::remove_all(art / "sub");
    fs::create_directory_symlink(elsewhere, out / "link");
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const std::string sub = (out / "sub").string(), link = (out / "link").string();
        while (!stop) renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    });
    const ToolResult r = runQivtool({"convert", art.string(), "--out-dir", out.string(), "--prune", "--quiet"});
    stop = true;
    swapper.join();
    int left = 0;
    for (int i = 0; i < kFiles; ++i) left += fs::exists(elsewhere / ("p" + std::to_string(i) + ".qiv")) ? 1 : 0;
    EXPECT_EQ(left, kFiles) << r.err;
}

// A result's folder inside the output folder that is a link to another
// place: that picture fails, and nothing is written there.
TEST(HostileTree, NoResultIsWrittenThroughALinkOutOfTheOutputFolder) {
    ScratchDir dir;
    const fs::path art = dir.path / "art", out = dir.path / "out", elsewhere = dir.path / "elsewhere";
    fs::create_directories(art / "sub");
    fs::create_directories(out);
    fs::create_directories(elsewhere);
    writeFile(art / "a.tga", picture('\x01'));
    writeFile(art / "sub" / "d.tga", picture('\x02'));
    fs::create_directory_symlink(elsewhere, out / "sub");
    const ToolResult r = runQivtool({"convert", art.string(), "--out-dir", out.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "failed " + (art / "sub" / "d.tga").string() + ": its result's folder " +
                                    (out / "sub").string() + " leads out of " + out.string()))
        << r.err;
    EXPECT_FALSE(fs::exists(elsewhere / "d.qiv"));
    EXPECT_TRUE(fs::exists(out / "a.qiv"));
}

// A record of 64 GB (sparse: no disk used) or with a line of megabytes:
// every command reads what holds in it, and the next run writes it anew.
TEST(HostileTree, AHugeRecordIsReadInBoundedMemoryAndMadeCompact) {
    ScratchDir dir;
    const fs::path art = dir.path / "art", out = dir.path / "out";
    fs::create_directories(art);
    for (char c : {'a', 'b', 'c'}) writeFile(art / (std::string(1, c) + ".tga"), picture(c));
    const std::vector<std::string> run = {"convert", art.string(), "--out-dir", out.string(), "--update"};
    ASSERT_EQ(runQivtool(run).status, 0);
    const fs::path record = out / ".qivtool-record.jsonl";
    const std::string text = readFile(record);
    const std::size_t header = text.find('\n') + 1;
    writeFile(record, text.substr(0, header) + std::string(3 << 20, 'x') + "\n" + text.substr(header));
    ToolResult r = runQivtool(run);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "3 up to date") || contains(r.err, "3 up to date")) << r.out << r.err;
    EXPECT_LT(fs::file_size(record), 64u << 10) << "written anew, compact";

    ASSERT_EQ(truncate(record.c_str(), 64LL << 30), 0);
    for (const std::vector<std::string>& command :
         {run, {"watch", art.string(), "--out-dir", out.string(), "--once"}, {"sheet", out.string(), "-o",
          (dir.path / "sheet.html").string()}}) {
        SCOPED_TRACE(command[0]);
#ifdef QIVCONV_SANITIZED
        const char* const bounded = "";  // the sanitizers reserve far more address space
#else
        const char* const bounded = "ulimit -v 4000000;";  // 4 GB, far less than the record
#endif
        r = runQivtool(command, bounded, "timeout 60");
        EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_LT(fs::file_size(record), 64u << 10);
    r = runQivtool(run);
    EXPECT_TRUE(contains(r.err, "3 up to date")) << r.err;
}

// Another process holding the record's lock: the run says who within a
// second, --lock-wait bounds the wait, an interrupt ends it, and the sheet
// needs no lock at all.
TEST(HostileTree, AHeldLockIsSaidBoundedAndInterruptible) {
    ScratchDir dir;
    const OneRun one = convertedOnce(dir.path);
    const fs::path &art = one.art, &out = one.out, &record = one.record;
    const std::vector<std::string>& run = one.run;
    const int fd = open(record.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &whole), 0);

    std::vector<std::string> bounded = run;
    bounded.insert(bounded.end(), {"--lock-wait", "1"});
    ToolResult r = runQivtool(bounded, "", "timeout 30");
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string holder = " (pid " + std::to_string(getpid()) + ")";
    EXPECT_TRUE(contains(r.err, "qivtool convert: waiting for the run holding " + record.string() + holder)) << r.err;
    EXPECT_TRUE(contains(r.err, "waited 1 s for the run holding it" + holder)) << r.err;

    // Interrupted while it waits: it ends (timeout's 124), not killed (137).
    const auto start = std::chrono::steady_clock::now();
    r = runQivtool(run, "", "timeout -s INT -k 20 1.5");
    EXPECT_EQ(r.status, 124) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    r = runQivtool({"watch", art.string(), "--out-dir", out.string(), "--once"}, "", "timeout -s INT -k 20 1.5");
    EXPECT_EQ(r.status, 124) << r.err;

    r = runQivtool({"sheet", out.string(), "-o", (dir.path / "sheet.html").string()}, "", "timeout 30");
    EXPECT_EQ(r.status, 0) << r.err;
    close(fd);
    EXPECT_EQ(runQivtool(bounded).status, 0);
}
#endif
}  // namespace
