// How the result file takes the place of what was at its path: replaced
// whole where that keeps what the file is, written in place where it would
// not, and never a different file than the one named.
#ifndef _WIN32

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "fixtures.h"
#include "tool_runner.h"

namespace fs = std::filesystem;

namespace {

const Bytes kPixel = "\x10\x20\x30";
const std::string kDone = "\n DONE: Convert Successful!\n\n";
const std::string kCannotCreate = "| ERROR: Cannot create file!\n\n ERROR: Not converted!\n\n";
const std::string kCannotWrite = "| ERROR: Cannot write file!\n\n ERROR: Not converted!\n\n";

Bytes expected() { return qivFile(1, 1, "\x10\x20\x30\xff"); }

std::size_t fileCount(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) n += entry.is_symlink() || entry.is_regular_file();
    return n;
}

bool runningAsRoot() { return geteuid() == 0; }

// Runs as an ordinary user, where the test runs as root.
const char* kAsNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups";

struct Case {
    const char* name;
    // Prepares the scratch folder and returns the result path argument.
    std::function<std::string(const ScratchDir&)> prepare;
    std::string reportEnd;   // how the report ends
    std::function<void(const ScratchDir&)> check;
    std::size_t files;       // regular files and links in the folder afterwards, the picture included
    bool asNobody = false;
};

TEST(OutputFile, ReplacesOrWritesInPlace) {
    const std::string longName = std::string(250, 'n') + ".qiv";
    const Case cases[] = {
        {"a link whose file does not exist yet: the file is made, the link stays",
         [](const ScratchDir& d) {
             fs::create_directory(d.path / "real");
             fs::create_symlink(d.path / "real/made.qiv", d.path / "link.qiv");
             return d / "link.qiv";
         },
         kDone,
         [](const ScratchDir& d) {
             EXPECT_TRUE(fs::is_symlink(d.path / "link.qiv"));
             EXPECT_EQ(readFile(d.path / "real/made.qiv"), expected());
         },
         3},
        {"a link into a folder that may not be written: nothing is made, the link stays",
         [](const ScratchDir& d) {
             fs::create_symlink("/proc/qivconv-none/out.qiv", d.path / "link.qiv");
             return d / "link.qiv";
         },
         kCannotCreate,
         [](const ScratchDir& d) { EXPECT_TRUE(fs::is_symlink(d.path / "link.qiv")); },
         2},
        {"a name of 254 bytes",
         [&](const ScratchDir& d) { return d / longName; },
         kDone,
         [&](const ScratchDir& d) { EXPECT_EQ(readFile(d.path / longName), expected()); },
         2},
        {"a second hard link sees the new content",
         [](const ScratchDir& d) {
             writeFile(d.path / "out.qiv", "earlier");
             fs::create_hard_link(d.path / "out.qiv", d.path / "other.qiv");
             return d / "out.qiv";
         },
         kDone,
         [](const ScratchDir& d) {
             EXPECT_EQ(readFile(d.path / "other.qiv"), expected());
             EXPECT_EQ(fs::hard_link_count(d.path / "out.qiv"), 2u);
         },
         3},
        {"an earlier file's owner and group stay",
         [](const ScratchDir& d) {
             writeFile(d.path / "out.qiv", "earlier");
             if (runningAsRoot() && chown((d / "out.qiv").c_str(), 4321, 4322) != 0) ADD_FAILURE() << "chown";
             return d / "out.qiv";
         },
         kDone,
         [](const ScratchDir& d) {
             struct stat info;
             ASSERT_EQ(stat((d / "out.qiv").c_str(), &info), 0);
             EXPECT_EQ(info.st_uid, runningAsRoot() ? 4321u : geteuid());
             EXPECT_EQ(info.st_gid, runningAsRoot() ? 4322u : getegid());
             EXPECT_EQ(readFile(d.path / "out.qiv"), expected());
         },
         2},
        {"an earlier file's own attributes stay",
         [](const ScratchDir& d) {
             writeFile(d.path / "out.qiv", "earlier");
             // Not every file system keeps user attributes: then there is nothing to keep.
             setxattr((d / "out.qiv").c_str(), "user.qivconv", "kept", 4, 0);
             return d / "out.qiv";
         },
         kDone,
         [](const ScratchDir& d) {
             char value[8] = {};
             const ssize_t n = getxattr((d / "out.qiv").c_str(), "user.qivconv", value, sizeof value);
             if (n >= 0) {
                 EXPECT_EQ(std::string(value, static_cast<std::size_t>(n)), "kept");
             }
             EXPECT_EQ(readFile(d.path / "out.qiv"), expected());
         },
         2},
        {"a device is written directly",
         [](const ScratchDir&) { return std::string("/dev/null"); },
         kDone,
         [](const ScratchDir&) { EXPECT_TRUE(fs::is_character_file("/dev/null")); },
         1},
        {"an empty result path",
         [](const ScratchDir&) { return std::string(); },
         kCannotCreate,
         [](const ScratchDir&) {},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        writeFile(dir.path / "a.tga", tgaFile(2, 24, 1, 1, kPixel));
        const std::string result = c.prepare(dir);
        ToolResult r = runTool({"0", "0", result, "TGA", "#" + (dir / "a.tga"), "<NOONE>", "#", "0"});
        EXPECT_EQ(r.status, 1);
        ASSERT_GE(r.out.size(), c.reportEnd.size()) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - c.reportEnd.size()), c.reportEnd) << r.out;
        c.check(dir);
        EXPECT_EQ(fileCount(dir.path), c.files) << "nothing is left beside the result";
    }
}

// What an ordinary user may and may not do: run from root, the tool drops
// to the user nobody.
TEST(OutputFile, OrdinaryUser) {
    if (!runningAsRoot() || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
    const Case cases[] = {
        {"a writable result in a folder that may not be written is written in place",
         [](const ScratchDir& d) {
             fs::create_directory(d.path / "locked");
             writeFile(d.path / "locked/out.qiv", "earlier");
             fs::permissions(d.path / "locked/out.qiv", fs::perms::all);
             fs::permissions(d.path / "locked", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
             return d / "locked/out.qiv";
         },
         kDone,
         [](const ScratchDir& d) { EXPECT_EQ(readFile(d.path / "locked/out.qiv"), expected()); },
         2},
        {"a result of another owner is written in place and keeps its owner",
         [](const ScratchDir& d) {
             writeFile(d.path / "out.qiv", "earlier");
             fs::permissions(d.path / "out.qiv", fs::perms::all);
             return d / "out.qiv";
         },
         kDone,
         [](const ScratchDir& d) {
             struct stat info;
             ASSERT_EQ(stat((d / "out.qiv").c_str(), &info), 0);
             EXPECT_EQ(info.st_uid, 0u);
             EXPECT_EQ(readFile(d.path / "out.qiv"), expected());
         },
         2},
        {"a result that may not be written stays",
         [](const ScratchDir& d) {
             writeFile(d.path / "out.qiv", "earlier");
             fs::permissions(d.path / "out.qiv", fs::perms::owner_read | fs::perms::others_read);
             return d / "out.qiv";
         },
         kCannotCreate,
         [](const ScratchDir& d) { EXPECT_EQ(readFile(d.path / "out.qiv"), "earlier"); },
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        fs::permissions(dir.path, fs::perms::all);
        writeFile(dir.path / "a.tga", tgaFile(2, 24, 1, 1, kPixel));
        fs::permissions(dir.path / "a.tga", fs::perms::all);
        const std::string result = c.prepare(dir);
        ToolResult r = runTool({"0", "0", result, "TGA", "#" + (dir / "a.tga"), "<NOONE>", "#", "0"}, "", kAsNobody);
        EXPECT_EQ(r.status, 1) << r.err;
        ASSERT_GE(r.out.size(), c.reportEnd.size()) << r.out << r.err;
        EXPECT_EQ(r.out.substr(r.out.size() - c.reportEnd.size()), c.reportEnd) << r.out;
        c.check(dir);
        EXPECT_EQ(fileCount(dir.path), c.files) << "nothing is left beside the result";
    }
}

TEST(OutputFile, PipeWhoseReaderLeavesIsAFailedWrite) {
    ScratchDir dir;
    writeFile(dir.path / "a.tga", tgaFile(3, 8, 512, 512, Bytes(512 * 512, 'g')));
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    // The reader takes one byte and goes; the tool's later writes find no reader.
    ToolResult r = runTool({"0", "0", dir / "pipe", "TGA", "#" + (dir / "a.tga"), "<NOONE>", "#", "0"},
                           "(head -c 1 '" + (dir / "pipe") + "' >/dev/null) &", "timeout 20");
    EXPECT_EQ(r.status, 1);
    ASSERT_GE(r.out.size(), kCannotWrite.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - kCannotWrite.size()), kCannotWrite);
}

}  // namespace

#endif
