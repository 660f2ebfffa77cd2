// Incremental runs through the record of the runs into an output folder:
// whatever changed, an --update run redoes exactly the pictures it must,
// and leaves every result as a clean run would.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "fixtures.h"
#include "convert/run_record.h"
#include "platform/locked_file.h"
#include "tool_runner.h"

namespace fs = std::filesystem;

namespace {

// 2 x 2 pictures, each its own pixels, and masks.
Bytes picture(char tone) { return tgaFile(2, 24, 2, 2, Bytes(12, tone)); }
Bytes mask(char tone) { return tgaFile(3, 8, 2, 2, Bytes(4, tone)); }

// The tree most tests start from, and `more` pictures p0.tga ... beside it.
void makeArt(const fs::path& art, int more = 0) {
    fs::create_directories(art / "sub");
    for (int i = 0; i < more; ++i) writeFile(art / ("p" + std::to_string(i) + ".tga"), picture(static_cast<char>(i)));
    writeFile(art / "a.tga", picture('\x10'));
    writeFile(art / "a_a.tga", mask('\x20'));
    writeFile(art / "b.tga", picture('\x30'));
    writeFile(art / "b_a.tga", mask('\x40'));
    writeFile(art / "c.tga", picture('\x50'));
    writeFile(art / "sub" / "d.tga", picture('\x60'));
}

// Moves a file's modification time by `by` (negative: into the past).
void shiftTime(const fs::path& path, std::chrono::seconds by) {
    fs::last_write_time(path, fs::last_write_time(path) + by);
}

// Rewrites a file with the same size and gives it back its modification
// time, as a tool that keeps times would.
void editKeepingTime(const fs::path& path, const Bytes& bytes) {
    const fs::file_time_type before = fs::last_write_time(path);
    writeFile(path, bytes);
    fs::last_write_time(path, before);
}

// The pictures a run's lines say were converted, relative to `art`, '/'
// between names.
std::set<std::string> converted(const std::string& out, const fs::path& art) {
    std::set<std::string> pictures;
    std::istringstream lines(withoutCarriageReturns(out));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("converted ", 0) != 0) continue;
        const std::string path = line.substr(10, line.find(" -> ") - 10);
        pictures.insert(fs::path(path).lexically_relative(art).generic_string());
    }
    return pictures;
}

std::vector<std::string> withArgs(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Each row: a change after a first run, the options of the second run
// beside those of the first, the pictures it must convert again, and the
// lines it must print. After it, the output folder holds what a clean
// run with the second run's options makes, and the user's own file in it.
TEST(RunRecord, UpdateRedoesExactlyWhatChanged) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& art, const fs::path& out)> change;
        std::vector<std::string> options;  // of the second run, beside --update
        std::set<std::string> redone;
        std::vector<std::string> lines;    // on standard output ("@" stands for the scratch folder)
        std::set<std::string> extra;       // results beyond a clean run's, kept
    };
    const std::set<std::string> all = {"a.tga", "b.tga", "c.tga", "sub/d.tga"};
    const std::vector<Case> cases = {
        {"nothing changed", [](const fs::path&, const fs::path&) {}, {}, {}, {"up to date @/art/c.tga -> @/out/c.qiv"}, {}},
        {"mask deleted", [](const fs::path& art, const fs::path&) { fs::remove(art / "a_a.tga"); }, {}, {"a.tga"}, {}, {}},
        {"mask added with an older time",
         [](const fs::path& art, const fs::path&) {
             writeFile(art / "c_a.tga", mask('\x70'));
             shiftTime(art / "c_a.tga", std::chrono::hours(-24));
         },
         {}, {"c.tga"}, {}, {}},
        {"mask edited, its time set back",
         [](const fs::path& art, const fs::path&) { editKeepingTime(art / "b_a.tga", mask('\x41')); }, {}, {"b.tga"}, {}, {}},
        {"picture edited, its time set back",
         [](const fs::path& art, const fs::path&) { editKeepingTime(art / "sub" / "d.tga", picture('\x61')); }, {},
         {"sub/d.tga"}, {}, {}},
        {"picture renamed: its old result is stale",
         [](const fs::path& art, const fs::path&) { fs::rename(art / "c.tga", art / "e.tga"); }, {}, {"e.tga"},
         {"stale @/out/c.qiv: its picture @/art/c.tga is gone"}, {"c.qiv"}},
        {"picture deleted, --prune: its result goes, the user's own file stays",
         [](const fs::path& art, const fs::path&) { fs::remove(art / "c.tga"); }, {"--prune"}, {},
         {"removed @/out/c.qiv: its picture @/art/c.tga is gone"}, {}},
        {"--prune keeps a stale result changed by hand",
         [](const fs::path& art, const fs::path& out) {
             fs::remove(art / "c.tga");
             writeFile(out / "c.qiv", "the user's own");
         },
         {"--prune"}, {}, {"stale @/out/c.qiv: its picture @/art/c.tga is gone; kept: it changed since qivtool made it"},
         {"c.qiv"}},
        {"--type given", [](const fs::path&, const fs::path&) {}, {"--type", "tga"}, all, {}, {}},
        {"another mask suffix", [](const fs::path&, const fs::path&) {}, {"--mask-suffix=_b"},
         {"a.tga", "a_a.tga", "b.tga", "b_a.tga"}, {}, {}},
        {"result deleted", [](const fs::path&, const fs::path& out) { fs::remove(out / "b.qiv"); }, {}, {"b.tga"}, {}, {}},
        {"result edited by hand",
         [](const fs::path&, const fs::path& out) {
             const Bytes bytes = readFile(out / "a.qiv");
             editKeepingTime(out / "a.qiv", Bytes(bytes.size(), 'x'));
         },
         {}, {"a.tga"}, {}, {}},
        {"a record line spoiled: only its result is made again",
         [](const fs::path&, const fs::path& out) {
             Bytes record = readFile(out / kRecordFile);
             const std::size_t at = record.find("\"width\": 2", record.find("{\"result\": \"b.qiv\""));
             record[at + 9] = '3';
             writeFile(out / kRecordFile, record);
         },
         {}, {"b.tga"}, {}, {}},
        {"a record of another version: everything is made again",
         [](const fs::path&, const fs::path& out) {
             Bytes record = readFile(out / kRecordFile);
             record.replace(0, record.find('\n'), "{\"qivtool_record\": 2}");
             writeFile(out / kRecordFile, record);
         },
         {}, all, {}, {}},
    };
    // The pictures made a while before the first run: their stamps alone
    // tell an edit (see RacyStampsAreCheckedByContent for the others).
    std::vector<std::unique_ptr<ScratchDir>> dirs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        dirs.push_back(std::make_unique<ScratchDir>());
        makeArt(dirs.back()->path / "art");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScratchDir& dir = *dirs[static_cast<std::size_t>(&c - cases.data())];
        const fs::path art = dir.path / "art", out = dir.path / "out", clean = dir.path / "clean";
        const std::vector<std::string> first = {"convert", art.string(), "--out-dir", out.string(), "--update"};
        // The second run's options, --mask-suffix _a unless they give another.
        std::vector<std::string> options = c.options;
        if (options.empty() || options[0].rfind("--mask-suffix", 0) != 0) options.push_back("--mask-suffix=_a");
        ToolResult r = runQivtool(withArgs(first, {"--mask-suffix=_a"}));
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(converted(r.out, art), all);
        writeFile(out / "mine.qiv", "the user's own file");
        c.change(art, out);
        r = runQivtool(withArgs(first, options));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(converted(r.out, art), c.redone) << r.out;
        std::string expectedOut = withoutCarriageReturns(r.out);
        for (std::string line : c.lines) {
#ifdef _WIN32
            for (char& ch : line)
                if (ch == '/') ch = '\\';
#endif
            for (std::size_t at; (at = line.find('@')) != std::string::npos;) line.replace(at, 1, dir.path.string());
            EXPECT_NE(expectedOut.find(line + "\n"), std::string::npos) << line << "\n" << expectedOut;
        }
        // What a clean run with the same options makes.
        std::vector<std::string> cleanRun = {"convert", art.string(), "--out-dir", clean.string()};
        for (const std::string& option : options)
            if (option != "--prune") cleanRun.push_back(option);
        r = runQivtool(cleanRun);
        std::map<std::string, Bytes> made = qivFilesUnder(out), wanted = qivFilesUnder(clean);
        EXPECT_EQ(made.erase("mine.qiv"), 1u) << "the user's file stays";
        for (const std::string& extra : c.extra) EXPECT_EQ(made.erase(extra), 1u) << extra;
        EXPECT_EQ(made, wanted);
        // The record now knows every result: one run more converts nothing.
        r = runQivtool(withArgs(first, options));
        EXPECT_EQ(converted(r.out, art), std::set<std::string>{}) << r.out;
    }
}

// A picture read within moments of a change has a stamp that a second
// change in the same tick of a coarse clock would not move: the record
// keeps its checksum, and a content that no longer matches it is made
// again.
TEST(RunRecord, RacyStampsAreCheckedByContent) {
    ScratchDir dir;
    const fs::path art = dir.path / "art", out = dir.path / "out";
    makeArt(art);
    const std::vector<std::string> run = {"convert", art.string(), "--out-dir", out.string(), "--update"};
    ASSERT_EQ(runQivtool(run).status, 0);
    // The record as a coarse clock would leave it: a.tga's checksum is not
    // that of its content now.
    Bytes record = readFile(out / kRecordFile);
    const std::size_t line = record.find("{\"result\": \"a.qiv\"");
    const std::size_t end = record.find('\n', line);
    std::string entry = record.substr(line, end - line);
    const std::size_t check = entry.find("\"picture_check\": \"");
    ASSERT_NE(check, std::string::npos) << "a picture written just before the run has its checksum kept: " << entry;
    entry.replace(check + 18, 8, entry.substr(check + 18, 8) == "00000000" ? "00000001" : "00000000");
    const std::size_t seal = entry.rfind(", \"check\": \"");
    char text[16];
    std::snprintf(text, sizeof text, "%08lx", crc32(0, reinterpret_cast<const Bytef*>(entry.data()), static_cast<uInt>(seal)));
    entry.replace(seal + 12, 8, text);
    record.replace(line, end - line, entry);
    writeFile(out / kRecordFile, record);
    const ToolResult r = runQivtool(run);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(converted(r.out, art), std::set<std::string>{"a.tga"}) << r.out;
}

// The record's times are nanoseconds since 1970 on every platform: a
// picture written a moment ago is stamped within a day of now (Windows'
// count from 1601 in nanoseconds once passed what 64 bits hold).
TEST(RunRecord, StampsAreTimesSince1970) {
    ScratchDir dir;
    const fs::path art = dir.path / "art", out = dir.path / "out";
    makeArt(art);
    ASSERT_EQ(runQivtool({"convert", art.string(), "--out-dir", out.string()}).status, 0);
    const std::string record = readFile(out / kRecordFile);
    const std::size_t at = record.find("\"picture_stamp\": [");
    ASSERT_NE(at, std::string::npos) << record;
    std::istringstream fields(record.substr(record.find(',', at) + 1));
    long long modified = 0, changed = 0;
    char comma = 0;
    fields >> modified >> comma >> changed;
    const long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
    constexpr long long kDay = 86400LL * 1000000000LL;
    EXPECT_LT(std::llabs(modified - now), kDay) << record.substr(at, 120);
    EXPECT_LT(std::llabs(changed - now), kDay) << record.substr(at, 120);
}

#ifndef _WIN32
// --prune removes a result only inside the output folder: not through a
// folder that has become a link to another place.
TEST(RunRecord, PruneStaysInsideTheOutputFolder) {
    ScratchDir dir;
    const fs::path art = dir.path / "art", out = dir.path / "out", elsewhere = dir.path / "elsewhere";
    makeArt(art);
    const std::vector<std::string> run = {"convert", art.string(), "--out-dir", out.string(), "--update", "--prune"};
    ASSERT_EQ(runQivtool(run).status, 0);
    fs::create_directories(elsewhere);
    fs::rename(out / "sub", elsewhere / "sub");
    fs::create_directory_symlink(elsewhere / "sub", out / "sub");
    fs::remove(art / "sub" / "d.tga");
    const ToolResult r = runQivtool(run);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("stale " + (out / "sub" / "d.qiv").string() + ": its picture " + (art / "sub" / "d.tga").string() +
                         " is gone; kept: a folder on its way leads out of " + out.string()),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(fs::exists(elsewhere / "sub" / "d.qiv"));
}
#endif

// A dry run reads every header and the pair's sizes: what the run would
// refuse fails there too, and nothing is written. Up-to-date rows carry
// what the record knows of their results.
TEST(RunRecord, DryRunChecksAndRowsAreWhole) {
    ScratchDir dir;
    const fs::path art = dir.path / "art", out = dir.path / "out";
    fs::create_directories(art);
    writeFile(art / "ok.tga", picture('\x10'));
    writeFile(art / "short.tga", Bytes("\0\0\2\0", 4));
    writeFile(art / "cut.bmp", bmpFile(infoHeader(2, 2, 24, 0) + Bytes(16, '\x11'), 40).substr(0, 60));
    writeFile(art / "pair.tga", tgaFile(2, 24, 8, 8, Bytes(8 * 8 * 3, '\x22')));
    writeFile(art / "pair_a.tga", tgaFile(3, 8, 9, 8, Bytes(9 * 8, '\x33')));
    const std::vector<std::string> run = {"convert", art.string(), "--out-dir", out.string(), "--mask-suffix", "_a"};
    ToolResult r = runQivtool(withArgs(run, {"--dry-run"}));
    EXPECT_EQ(r.status, 1);
    const std::string err = withoutCarriageReturns(r.err);
    for (const char* name : {"short.tga: ", "cut.bmp: ", "pair.tga: its mask "})
        EXPECT_NE(err.find("failed " + (art / name).string()), std::string::npos) << name << "\n" << err;
    EXPECT_NE(err.find("is 9 x 8, the picture 8 x 8"), std::string::npos) << err;
    EXPECT_NE(withoutCarriageReturns(r.out).find("would convert " + (art / "ok.tga").string()), std::string::npos);
    EXPECT_FALSE(fs::exists(out)) << "a dry run makes nothing";

    fs::remove(art / "short.tga");
    fs::remove(art / "cut.bmp");
    fs::remove(art / "pair_a.tga");
    ASSERT_EQ(runQivtool(run).status, 0);
    r = runQivtool(withArgs(run, {"--update", "--json"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"width\": 8, \"height\": 8, \"format\": \"TGA\", \"order\": \"bgra\", \"bytes\": 272, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"width\": 2, \"height\": 2, \"format\": \"TGA\", \"order\": \"bgra\", \"bytes\": 32, "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\"skipped\": false"), std::string::npos) << r.out;
    // --update and --prune keep their record in --out-dir.
    r = runQivtool({"convert", (art / "ok.tga").string(), "--update"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("give --out-dir"), std::string::npos) << r.err;
}

// Shares of one tree, each converted on its own (as on several machines
// into one folder), make the results and the record one run makes; a mask
// listed alone makes its picture again.
TEST(RunRecord, ShardsAndListedMasks) {
    ScratchDir dir;
    const fs::path art = dir.path / "art", out = dir.path / "out", whole = dir.path / "whole";
    makeArt(art, 12);
    const std::vector<std::string> run = {"convert", art.string(), "--mask-suffix", "_a", "--update"};
    std::set<std::string> shares;
    std::size_t total = 0;
    for (const char* share : {"1/3", "2/3", "3/3"}) {
        const ToolResult r = runQivtool(withArgs(run, {"--out-dir", out.string(), "--shard", share}));
        EXPECT_EQ(r.status, 0) << r.err;
        const std::set<std::string> mine = converted(r.out, art);
        EXPECT_FALSE(mine.empty()) << share;
        total += mine.size();
        shares.insert(mine.begin(), mine.end());
        EXPECT_EQ(r.out.find("stale"), std::string::npos) << "the other shares' results are not stale";
    }
    EXPECT_EQ(total, shares.size()) << "no picture in two shares";
    EXPECT_EQ(runQivtool(withArgs(run, {"--out-dir", whole.string()})).status, 0);
    EXPECT_EQ(qivFilesUnder(out), qivFilesUnder(whole));
    EXPECT_EQ(recordedResults(out), recordedResults(whole));
    EXPECT_EQ(runQivtool(withArgs(run, {"--out-dir", out.string(), "--shard", "4/3"})).status, 2);

    // A changed mask listed alone: its picture is made again.
    writeFile(art / "b_a.tga", mask('\x7f'));
    const ToolResult r = runQivtool({"convert", "--files-from", "-", "--out-dir", out.string(), "--base", art.string(),
                                     "--mask-suffix", "_a", "--update"},
                                    "", "", (art / "b_a.tga").string() + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(converted(r.out, art), std::set<std::string>{"b.tga"}) << r.out;
    EXPECT_EQ(readFile(out / "b.qiv"), qivFile(2, 2, Bytes("\x30\x30\x30\x7f", 4) + Bytes("\x30\x30\x30\x7f", 4) +
                                                         Bytes("\x30\x30\x30\x7f", 4) + Bytes("\x30\x30\x30\x7f", 4)));
}

#ifndef _WIN32
// --shard auto takes the share of the Slurm job array task or the CI job
// it runs in, as --shard K/N would; with none of them, it says so.
TEST(RunRecord, ShardAutoTakesTheJobsShare) {
    ScratchDir dir;
    const fs::path art = dir.path / "art";
    makeArt(art, 12);
    const std::vector<std::string> run = {"convert", art.string(), "--out-dir", (dir.path / "out").string(),
                                          "--mask-suffix", "_a", "--dry-run", "--shard"};
    const auto planned = [&](const ToolResult& r) {
        std::set<std::string> pictures;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("would convert ", 0) == 0) pictures.insert(line.substr(14, line.find(" -> ") - 14));
        return pictures;
    };
    const std::string clean = "env -u SLURM_ARRAY_TASK_ID -u SLURM_ARRAY_TASK_MIN -u SLURM_ARRAY_TASK_COUNT "
                              "-u SLURM_ARRAY_TASK_STEP -u CI_NODE_INDEX -u CI_NODE_TOTAL ";
    const struct {
        const char* variables;
        const char* share;  // the share it must take; null: refused
        const char* reason;
    } cases[] = {
        {"SLURM_ARRAY_TASK_ID=2 SLURM_ARRAY_TASK_MIN=0 SLURM_ARRAY_TASK_COUNT=4", "3/4", nullptr},
        {"SLURM_ARRAY_TASK_ID=5 SLURM_ARRAY_TASK_MIN=1 SLURM_ARRAY_TASK_COUNT=3 SLURM_ARRAY_TASK_STEP=2", "3/3", nullptr},
        {"CI_NODE_INDEX=1 CI_NODE_TOTAL=2", "1/2", nullptr},
        {"", nullptr, "no share is given here"},
        {"SLURM_ARRAY_TASK_ID=7 SLURM_ARRAY_TASK_MIN=0 SLURM_ARRAY_TASK_COUNT=4", nullptr, "share 8 of 4"},
        {"SLURM_ARRAY_TASK_ID=1x SLURM_ARRAY_TASK_MIN=0 SLURM_ARRAY_TASK_COUNT=4", nullptr, "no share is given here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variables);
        const ToolResult r = runQivtool(withArgs(run, {"auto"}), "", clean + c.variables);
        if (!c.share) {
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        const ToolResult given = runQivtool(withArgs(run, {c.share}));
        EXPECT_FALSE(planned(given).empty());
        EXPECT_EQ(planned(r), planned(given));
    }
}
#endif

// Two runs into one folder at once keep one true record and take turns:
// no picture is converted twice, a run after them leaves the results a
// clean run makes, and the next converts nothing.
TEST(RunRecord, TwoRunsAtOnce) {
    ScratchDir dir;
    const fs::path art = dir.path / "art", out = dir.path / "out", clean = dir.path / "clean";
    makeArt(art, 40);
    const std::vector<std::string> run = {"convert", art.string(), "--out-dir", out.string(), "--mask-suffix", "_a",
                                          "--update", "-j", "2"};
    ToolResult one, two;
    std::thread other([&] { two = runQivtool(run); });
    one = runQivtool(run);
    other.join();
    EXPECT_EQ(converted(one.out, art).size() + converted(two.out, art).size(), 44u) << one.out << two.out;
#ifndef _WIN32
    // (On Windows a result the other run is replacing at that moment is
    // denied to this one: that picture fails here, and the next run makes it.)
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(two.status, 0) << two.err;
#endif
    EXPECT_EQ(runQivtool(run).status, 0);
    EXPECT_EQ(runQivtool({"convert", art.string(), "--out-dir", clean.string(), "--mask-suffix", "_a"}).status, 0);
    EXPECT_EQ(qivFilesUnder(out), qivFilesUnder(clean));
    const ToolResult again = runQivtool(run);
    EXPECT_EQ(converted(again.out, art), std::set<std::string>{}) << again.out;
    EXPECT_EQ(recordedResults(out).size(), qivFilesUnder(clean).size());
}

// The dependency file names every picture, mask and folder read, escaped
// for Make and Ninja.
TEST(RunRecord, DependencyFile) {
    ScratchDir dir;
    const fs::path art = dir.path / "art", out = dir.path / "out";
    makeArt(art);
    writeFile(art / "sub" / "odd #1 $x.tga", picture('\x01'));
    const ToolResult r = runQivtool({"convert", art.string(), "--out-dir", out.string(), "--mask-suffix", "_a",
                                     "--depfile", (dir.path / "textures.stamp.d").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string text = readFile(dir.path / "textures.stamp.d");
    // '/' between names on every platform; a space, '#' and ':' (but a
    // drive's) escaped, '$' doubled.
    const auto escaped = [](const fs::path& path) {
        std::string out;
        const std::string text = path.generic_string();
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (c == ' ' || c == '#' || (c == ':' && i != 1)) out += '\\';
            if (c == '$') out += '$';
            out += c;
        }
        return out;
    };
    EXPECT_EQ(text.rfind(escaped(dir.path / "textures.stamp") + ":", 0), 0u) << text;
    for (const fs::path& input : {art / "a.tga", art / "a_a.tga", art / "sub" / "d.tga", art / "sub" / "odd #1 $x.tga",
                                  art, art / "sub"}) {
        const std::string name = " " + escaped(input);
        EXPECT_TRUE(text.find(name + " \\\n") != std::string::npos || text.find(name + "\n") != std::string::npos)
            << input << "\n" << text;
    }
}

// A run that makes the record compact writes what the file holds, read
// again under the lock, never only what the run read at its start: after a
// first --update of 100 pictures (more than compaction lets pass) the
// record names all 100, and a second converts none.
TEST(RunRecord, CompactionKeepsWhatTheRunAdded) {
    ScratchDir dir;
    const fs::path art = dir.path / "art", out = dir.path / "out";
    fs::create_directories(art);
    for (int i = 0; i < 100; ++i) writeFile(art / ("p" + std::to_string(i) + ".tga"), picture(static_cast<char>(i)));
    const std::vector<std::string> run = {"convert", art.string(), "--out-dir", out.string(), "--update"};
    ASSERT_EQ(runQivtool(run).status, 0);
    EXPECT_EQ(recordedResults(out).size(), 100u);
    const ToolResult again = runQivtool(run);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(converted(again.out, art), std::set<std::string>{}) << again.out;
}

// A copy of the tree, as a pipeline moves it between machines: the output
// folder restored (tar -p, cp -a, a CI cache) and the pictures checked out
// anew. Every file has a new identity, most a new time; the record tells
// the same bytes by their digests, converts nothing that is unchanged, and
// removes exactly the results of the pictures gone.
TEST(RunRecord, ACopyOfTheTreeConvertsNothingItNeedNot) {
    // Copies `from` to `to` file by file (new identities), its times kept
    // where `keepTimes`.
    const auto copyTree = [](const fs::path& from, const fs::path& to, bool keepTimes) {
        for (const auto& entry : fs::recursive_directory_iterator(from)) {
            const fs::path target = to / entry.path().lexically_relative(from);
            if (entry.is_directory()) {
                fs::create_directories(target);
                continue;
            }
            fs::create_directories(target.parent_path());
            writeFile(target, readFile(entry.path()));
            if (keepTimes) fs::last_write_time(target, fs::last_write_time(entry.path()));
        }
    };
    // The tree moved away and put back by `restore`, as another machine
    // would have it.
    const auto moved = [](const fs::path& folder, const std::function<void(const fs::path&, const fs::path&)>& restore) {
        const fs::path away = folder.parent_path() / (folder.filename().string() + ".away");
        fs::rename(folder, away);
        restore(away, folder);
        fs::remove_all(away);
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path& art, const fs::path& out)> change;
        std::set<std::string> redone;
        std::set<std::string> removed;  // results
    };
    const auto copyKeepingTimes = [&](const fs::path& from, const fs::path& to) { copyTree(from, to, true); };
    const auto freshCheckout = [&](const fs::path& from, const fs::path& to) { copyTree(from, to, false); };
    std::vector<Case> cases = {
        {"the output folder copied back, its times kept",
         [&](const fs::path&, const fs::path& out) { moved(out, copyKeepingTimes); }, {}, {}},
        {"a fresh checkout beside the output folder restored",
         [&](const fs::path& art, const fs::path& out) {
             moved(art, freshCheckout);
             moved(out, copyKeepingTimes);
         },
         {}, {}},
        {"a fresh checkout where a picture is gone and one was edited, the output restored",
         [&](const fs::path& art, const fs::path& out) {
             moved(art, freshCheckout);
             fs::remove(art / "c.tga");
             writeFile(art / "b.tga", picture('\x31'));
             moved(out, copyKeepingTimes);
         },
         {"b.tga"}, {"c.qiv"}},
        {"a restored result that is not the one made",
         [&](const fs::path&, const fs::path& out) {
             moved(out, copyKeepingTimes);
             const Bytes bytes = readFile(out / "a.qiv");
             editKeepingTime(out / "a.qiv", Bytes(bytes.size(), 'x'));
         },
         {"a.tga"}, {}},
#ifndef _WIN32
        {"the output folder restored by tar -p",
         [](const fs::path&, const fs::path& out) {
             const std::string o = out.string();
             ASSERT_EQ(std::system(("tar -cpf '" + o + ".tar' -C '" + o + "' . && rm -rf '" + o + "' && mkdir '" + o +
                                    "' && tar -xpf '" + o + ".tar' -C '" + o + "' && rm '" + o + ".tar'").c_str()),
                       0);
         },
         {}, {}},
        {"the output folder copied by cp -a, the pictures by cp -r",
         [](const fs::path& art, const fs::path& out) {
             const std::string a = art.string(), o = out.string();
             ASSERT_EQ(std::system(("mv '" + a + "' '" + a + ".x' && cp -r '" + a + ".x' '" + a + "' && rm -rf '" + a +
                                    ".x' && mv '" + o + "' '" + o + ".x' && cp -a '" + o + ".x' '" + o + "' && rm -rf '" +
                                    o + ".x'").c_str()),
                       0);
         },
         {}, {}},
#endif
    };
    std::vector<std::unique_ptr<ScratchDir>> dirs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        dirs.push_back(std::make_unique<ScratchDir>());
        makeArt(dirs.back()->path / "art");
        // And one whose result is written in several bands, from its end
        // towards its start, so that its digest is read back.
        writeFile(dirs.back()->path / "art" / "wide.tga", tgaFile(2, 24, 256, 96, Bytes(256 * 96 * 3, '\x5a')));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScratchDir& dir = *dirs[static_cast<std::size_t>(&c - cases.data())];
        const fs::path art = dir.path / "art", out = dir.path / "out", clean = dir.path / "clean";
        const std::vector<std::string> run = {"convert", art.string(), "--out-dir", out.string(), "--update",
                                              "--prune", "--mask-suffix=_a"};
        ToolResult r = runQivtool(run);
        ASSERT_EQ(r.status, 0) << r.err;
        c.change(art, out);
        r = runQivtool(run);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::set<std::string> redone = converted(r.out, art);
        std::set<std::string> removed;
        std::istringstream lines(withoutCarriageReturns(r.out));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("removed ", 0) == 0)
                removed.insert(fs::path(line.substr(8, line.find(": ") - 8)).lexically_relative(out).generic_string());
        EXPECT_EQ(redone, c.redone) << r.out;
        EXPECT_EQ(removed, c.removed) << r.out;
        r = runQivtool({"convert", art.string(), "--out-dir", clean.string(), "--mask-suffix=_a"});
        EXPECT_EQ(qivFilesUnder(out), qivFilesUnder(clean));
        // The record took the new stamps: one run more hashes nothing again.
        r = runQivtool(run);
        EXPECT_EQ(converted(r.out, art), std::set<std::string>{}) << r.out;
    }
}

#ifndef _WIN32
// A picture is one however a run names it (art, ./art, $PWD/art, from
// another folder) and wherever the tree is moved with its output folder:
// the record keys its sources by their paths from the output folder.
TEST(RunRecord, APictureIsOneHoweverItIsNamed) {
    ScratchDir dir;
    const fs::path tree = dir.path / "tree";
    makeArt(tree / "art");
    fs::create_directories(tree / "tools");
    const std::string t = tree.string();
    const auto runIn = [](const std::string& folder, const std::vector<std::string>& args) {
        return runQivtool(args, "cd '" + folder + "' &&");
    };
    ToolResult r = runIn(t, {"convert", "art", "--out-dir", "out", "--update", "--mask-suffix=_a"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(converted(r.out, "art").size(), 4u) << r.out;
    const struct {
        const char* name;
        std::string folder;
        std::vector<std::string> args;
    } again[] = {
        {"./art", t, {"convert", "./art", "--out-dir", "./out", "--update", "--mask-suffix=_a"}},
        {"the absolute path", t, {"convert", t + "/art", "--out-dir", t + "/out", "--update", "--mask-suffix=_a"}},
        {"from another folder", t + "/tools", {"convert", "../art", "--out-dir", "../out", "--update", "--mask-suffix=_a"}},
    };
    for (const auto& a : again) {
        SCOPED_TRACE(a.name);
        r = runIn(a.folder, a.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find("converted "), std::string::npos) << r.out;
    }
    // The tree moved, its output folder inside it.
    const fs::path moved = dir.path / "elsewhere";
    fs::rename(tree, moved);
    r = runIn(moved.string(), {"convert", moved.string() + "/art", "--out-dir", "out", "--update", "--prune",
                               "--mask-suffix=_a"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("converted "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("removed "), std::string::npos) << r.out;
}
#endif

// Shares run on four machines, each into an output folder of its own, then
// copied into one (a CI matrix's artefacts, a farm's folders): each share
// keeps its record in a file of its own, so that no copy clobbers another;
// the next run of every picture converts nothing and writes them into one.
TEST(RunRecord, SharesCopiedIntoOneFolderMerge) {
    ScratchDir dir;
    const fs::path art = dir.path / "art", out = dir.path / "out", clean = dir.path / "clean";
    makeArt(art, 12);
    const std::vector<std::string> run = {"convert", art.string(), "--mask-suffix", "_a", "--update", "--prune"};
    for (int k = 1; k <= 4; ++k) {
        const fs::path share = dir.path / ("share" + std::to_string(k));
        const std::string shard = std::to_string(k) + "/4";
        ASSERT_EQ(runQivtool(withArgs(run, {"--out-dir", share.string(), "--shard", shard})).status, 0);
        // Copied in, file by file, times kept (as cp -a or an artefact download does).
        for (const auto& entry : fs::recursive_directory_iterator(share)) {
            const fs::path target = out / entry.path().lexically_relative(share);
            if (entry.is_directory()) {
                fs::create_directories(target);
                continue;
            }
            fs::create_directories(target.parent_path());
            writeFile(target, readFile(entry.path()));
            fs::last_write_time(target, fs::last_write_time(entry.path()));
        }
    }
    ToolResult r = runQivtool(withArgs(run, {"--out-dir", out.string()}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(converted(r.out, art), std::set<std::string>{}) << r.out;
    EXPECT_EQ(r.out.find("removed "), std::string::npos) << r.out;
    std::set<std::string> records;
    for (const auto& entry : fs::directory_iterator(out))
        if (entry.path().filename().string().rfind(".qivtool-record", 0) == 0)
            records.insert(entry.path().filename().string());
    EXPECT_EQ(records, std::set<std::string>{kRecordFile}) << "the shares' files written into one";
    EXPECT_EQ(recordedResults(out).size(), 16u);
    ASSERT_EQ(runQivtool(withArgs(run, {"--out-dir", clean.string()})).status, 0);
    EXPECT_EQ(qivFilesUnder(out), qivFilesUnder(clean));
    r = runQivtool(withArgs(run, {"--out-dir", out.string()}));
    EXPECT_EQ(converted(r.out, art), std::set<std::string>{}) << r.out;
}

// A run into an output folder whose record paired masks by a suffix, but
// that gives none, says so and converts nothing (no result loses its
// alpha); --mask-suffix '' says to pair none.
TEST(RunRecord, MaskPairingIsRemembered) {
    ScratchDir dir;
    const fs::path art = dir.path / "art", out = dir.path / "out";
    makeArt(art);
    const std::vector<std::string> run = {"convert", art.string(), "--out-dir", out.string(), "--update"};
    ASSERT_EQ(runQivtool(withArgs(run, {"--mask-suffix", "_a"})).status, 0);
    const std::map<std::string, Bytes> made = qivFilesUnder(out);
    ToolResult r = runQivtool(run);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("pass --mask-suffix _a to pair them again"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(qivFilesUnder(out), made);
    r = runQivtool(withArgs(run, {"--mask-suffix", "_a"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(converted(r.out, art), std::set<std::string>{}) << r.out;
    r = runQivtool(withArgs(run, {"--mask-suffix", ""}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(converted(r.out, art), (std::set<std::string>{"a.tga", "a_a.tga", "b.tga", "b_a.tga"})) << r.out;
}

// --prune removes the folders it emptied, up to the output folder; a
// folder that holds anything else stays, and so does every folder while
// another run writes into the output folder (it holds its record).
TEST(RunRecord, PruneRemovesTheFoldersItEmptied) {
    ScratchDir dir;
    const fs::path art = dir.path / "art", out = dir.path / "out";
    makeArt(art);
    for (const char* deep : {"x/y/e.tga", "z/f.tga", "w/g.tga"}) {
        fs::create_directories((art / deep).parent_path());
        writeFile(art / deep, picture('\x11'));
    }
    const std::vector<std::string> run = {"convert", art.string(), "--out-dir", out.string(), "--update", "--prune",
                                          "--mask-suffix", "_a"};
    ASSERT_EQ(runQivtool(run).status, 0);
    writeFile(out / "z" / "mine.txt", "the user's own");
    fs::remove_all(art / "x");
    fs::remove_all(art / "z");
    ToolResult r = runQivtool(run);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(out / "x")) << "x/y emptied, and x with it";
    EXPECT_TRUE(fs::exists(out / "z" / "mine.txt"));
    EXPECT_FALSE(fs::exists(out / "z" / "f.qiv"));
    EXPECT_TRUE(fs::exists(out / "sub" / "d.qiv"));
    // Another run writing into the folder (a share, holding its record).
    LockedFile other;
    std::string why;
    ASSERT_TRUE(openLockedFile(other, (out / ".qivtool-record.shard-1-of-2.jsonl").string().c_str(), true, why)) << why;
    ASSERT_EQ(lockFile(other, LockWait{}, why), LockResult::Held) << why;
    fs::remove_all(art / "w");
    r = runQivtool(run);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(out / "w" / "g.qiv"));
    EXPECT_TRUE(fs::exists(out / "w")) << "kept while another run writes there";
}

// Entries whose pictures and results are both gone are dead weight: any
// run that writes the record forgets them, --prune or not, and the record
// is written anew once they outnumber the live lines.
TEST(RunRecord, DeadEntriesAreForgottenByAnyRun) {
    ScratchDir dir;
    const fs::path art = dir.path / "art", out = dir.path / "out";
    fs::create_directories(art);
    for (int i = 0; i < 100; ++i) writeFile(art / ("p" + std::to_string(i) + ".tga"), picture(static_cast<char>(i)));
    const std::vector<std::string> run = {"convert", art.string(), "--out-dir", out.string(), "--update"};
    ASSERT_EQ(runQivtool(run).status, 0);
    for (int i = 10; i < 100; ++i) {
        fs::remove(art / ("p" + std::to_string(i) + ".tga"));
        fs::remove(out / ("p" + std::to_string(i) + ".qiv"));
    }
    const ToolResult r = runQivtool(run);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(converted(r.out, art), std::set<std::string>{}) << r.out;
    EXPECT_EQ(recordedResults(out).size(), 10u);
    const Bytes record = readFile(out / kRecordFile);
    EXPECT_EQ(static_cast<std::size_t>(std::count(record.begin(), record.end(), '\n')), 11u) << "compact: a header and ten";
}

// A record read again (as a watch reads it between passes) holds what a
// whole read would: the lines other runs added since, and all of a file
// put in its place, rewritten in place or cut short.
TEST(RunRecord, AReadAgainHoldsWhatAWholeReadWould) {
    const auto entryFor = [](const std::string& name) {
        RecordEntry e;
        e.result = name + ".qiv";
        e.picture.path = name + ".tga";
        e.options = "type=auto";
        e.format = kResultFormat;
        e.kind = "TGA";
        e.converted = "2027-01-04T07:00:00Z";
        return e;
    };
    const std::string header = "{\"qivtool_record\": 1}\n";
    // Each case begins with a record holding a and b, read once.
    struct Case {
        const char* name;
        std::function<void(const fs::path& record)> meanwhile;
        std::set<std::string> expected;
    };
    const auto add = [](const fs::path& record, const std::vector<RecordEntry>& made,
                        const std::vector<std::string>& removed) {
        RunRecord other;
        std::string why;
        ASSERT_TRUE(openRunRecord(other, record.parent_path().string(), false, why)) << why;
        ASSERT_TRUE(addToRunRecord(other, made, removed, why)) << why;
    };
    const Case cases[] = {
        {"another run adds one", [&](const fs::path& r) { add(r, {entryFor("c")}, {}); }, {"a.qiv", "b.qiv", "c.qiv"}},
        {"another run removes one", [&](const fs::path& r) { add(r, {}, {"a.qiv"}); }, {"b.qiv"}},
        {"rewritten in place, longer", [&](const fs::path& r) {
             std::ofstream(r, std::ios::binary | std::ios::trunc)
                 << header << recordLine(entryFor("cc")) << recordLine(entryFor("dd")) << recordLine(entryFor("ee"));
         }, {"cc.qiv", "dd.qiv", "ee.qiv"}},
        {"cut short", [&](const fs::path& r) { fs::resize_file(r, header.size()); }, {}},
        // The same bytes where the last read ended, but another file, with
        // other lines before them.
        {"replaced, its last line the same", [&](const fs::path& r) {
             writeFile(r.parent_path() / "new", header + recordLine(entryFor("x")) + recordLine(entryFor("b")));
             fs::rename(r.parent_path() / "new", r);
         }, {"x.qiv", "b.qiv"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path path = dir.path / kRecordName;
        writeFile(path, header + recordLine(entryFor("a")) + recordLine(entryFor("b")));
        RunRecord kept;
        std::string why;
        ASSERT_TRUE(openRunRecord(kept, dir.path.string(), false, why)) << why;
        ASSERT_TRUE(rereadRunRecord(kept, why)) << why;
        ASSERT_EQ(kept.entries.size(), 2u);
        closeRunRecord(kept);
        c.meanwhile(path);
        ASSERT_TRUE(openRunRecord(kept, dir.path.string(), false, why)) << why;
        ASSERT_TRUE(rereadRunRecord(kept, why)) << why;
        std::set<std::string> got;
        for (const auto& [key, entry] : kept.entries) got.insert(key);
        EXPECT_EQ(got, c.expected);
        // As many lines as a whole read counts, for the record's compaction.
        RunRecord whole;
        ASSERT_TRUE(openRunRecord(whole, dir.path.string(), false, why)) << why;
        ASSERT_TRUE(readRunRecord(whole, why)) << why;
        EXPECT_EQ(kept.lines, whole.lines);
        EXPECT_EQ(kept.liveBytes, whole.liveBytes);
    }
}

}  // namespace
