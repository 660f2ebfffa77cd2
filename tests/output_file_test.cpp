// How the result file takes the place of what was at its path: replaced
// whole where that keeps what the file is, written in place where it would
// not, and never a different file than the one named.
#ifndef _WIN32

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <cstdlib>
#include <functional>

#include "fixtures.h"
#include "tool_runner.h"

namespace fs = std::filesystem;

namespace {

// One pixel as a 24-bit TGA stores it: blue, green, red.
const Bytes kPixel = "\x10\x20\x30";
// The ends of the tool's report. The tests compare the tail of its output with one of these,
// because its exit status does not tell a conversion from a refusal.
const std::string kDone = "\n DONE: Convert Successful!\n\n";
const std::string kCannotCreate = "| ERROR: Cannot create file!\n\n ERROR: Not converted!\n\n";
const std::string kCannotWrite = "| ERROR: Cannot write file!\n\n ERROR: Not converted!\n\n";

// What converting kPixel must give: the same three bytes in the same order, and an opaque alpha
// behind them.
Bytes expected() { return qivFile(1, 1, "\x10\x20\x30\xff"); }

// Counts what lies in a folder and those below it, to show that no temporary file was left.
// is_symlink is needed beside is_regular_file, which follows links and would miss one whose target
// does not exist.
std::size_t fileCount(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) n += entry.is_symlink() || entry.is_regular_file();
    return n;
}

bool runningAsRoot() { return geteuid() == 0; }

// The number that tells a replaced file from one written in place: a new file put under the name
// has another inode, a copy into the old file keeps it. Gives 0 when there is no file.
ino_t inodeOf(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The access list as the raw bytes of its attribute, good for comparing and nothing else. Empty
// when the file has no list, the file system keeps none, or the list does not fit the 256 bytes.
std::string aclOf(const std::string& path) {
    char value[256];
    const ssize_t n = getxattr(path.c_str(), "system.posix_acl_access", value, sizeof value);
    return n > 0 ? std::string(value, static_cast<std::size_t>(n)) : std::string();
}

// What a case's preparation found, for its check.
ino_t earlierInode = 0;
// These are globals because a case's `prepare` and `check` are separate functions with no other
// way to hand a value on. The cases run one after the other.
std::string earlierAcl;
bool appendOnly = false;
Bytes protectedRegular;

// Whether this file system keeps the append-only and immutable flags
// (and we may set them): asked once.
bool appendOnlySupported() {
    // The flag is tried out on a file in a scratch folder of its own. It is taken off again at
    // once, since an append-only file cannot be removed.
    static const bool supported = [] {
        ScratchDir probe;
        writeFile(probe.path / "f", "x");
        // Zero means that chattr was there and was allowed to set the flag; a missing tool, a lack
        // of rights or a file system without flags all give something else.
        const bool set = std::system(("chattr +a " + (probe / "f") + " 2>/dev/null").c_str()) == 0;
        if (set) std::system(("chattr -a " + (probe / "f")).c_str());
        return set;
    }();
    return supported;
}

// Runs as an ordinary user, where the test runs as root.
const char* kAsNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups";

// One layout and what must come of it. The test calls `prepare`, hands the path it returns to the
// tool, compares the end of the report, calls `check` and counts the files last.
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
    // 250 + 4 = 254 bytes, one below the usual limit of 255 for a name, so a temporary name made
    // by adding to this one would be too long.
    const std::string longName = std::string(250, 'n') + ".qiv";
    const Case cases[] = {
        {"a link whose file does not exist yet: the file is made, the link stays",
         [](const ScratchDir& d) {
             // Only the folder is made, so the link points at nothing yet. The three files
             // afterwards are the picture, the link and made.qiv.
             fs::create_directory(d.path / "real");
             fs::create_symlink(d.path / "real/made.qiv", d.path / "link.qiv");
             return d / "link.qiv";
         },
         kDone,
         [](const ScratchDir& d) {
             // A rename onto the link's own path would have put a regular file in its place.
             EXPECT_TRUE(fs::is_symlink(d.path / "link.qiv"));
             EXPECT_EQ(readFile(d.path / "real/made.qiv"), expected());
         },
         3},
        {"a link into a folder that may not be written: nothing is made, the link stays",
         [](const ScratchDir& d) {
             // Nobody, not even root, can make files or folders of their own under /proc, so this
             // also fails where the test runs as root.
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
             // Renaming a new file onto out.qiv would leave other.qiv with "earlier", so this
             // result has to be written in place.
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
             // Only root may give a file away. Run by anyone else, the file stays with the user,
             // and the check compares with the user's own ids instead.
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
        {"an earlier file of ours in another group keeps that group",
         [](const ScratchDir& d) {
             writeFile(d.path / "out.qiv", "earlier");
             // The owner stays as it is and the group alone differs, so a new file made by the
             // same user would match in owner but not in group.
             if (runningAsRoot() && chown((d / "out.qiv").c_str(), geteuid(), 4322) != 0) ADD_FAILURE() << "chown";
             return d / "out.qiv";
         },
         kDone,
         [](const ScratchDir& d) {
             struct stat info;
             ASSERT_EQ(stat((d / "out.qiv").c_str(), &info), 0);
             EXPECT_EQ(info.st_gid, runningAsRoot() ? 4322u : getegid());
             EXPECT_EQ(readFile(d.path / "out.qiv"), expected());
         },
         2},
        {"an earlier file's own attributes stay, copied onto the new file that replaces it",
         [](const ScratchDir& d) {
             writeFile(d.path / "out.qiv", "earlier");
             // Not every file system keeps user attributes: then there is nothing to keep.
             setxattr((d / "out.qiv").c_str(), "user.qivconv", "kept", 4, 0);
             earlierInode = inodeOf(d / "out.qiv");
             return d / "out.qiv";
         },
         kDone,
         [](const ScratchDir& d) {
             char value[8] = {};
             const ssize_t n = getxattr((d / "out.qiv").c_str(), "user.qivconv", value, sizeof value);
             // A negative length means that the attribute was never kept here; the two checks
             // below hold all the same.
             if (n >= 0) {
                 EXPECT_EQ(std::string(value, static_cast<std::size_t>(n)), "kept");
             }
             // The attribute would also survive a copy in place. The other inode shows that the
             // file is new and the attribute was carried over to it.
             EXPECT_NE(inodeOf(d / "out.qiv"), earlierInode) << "replaced whole";
             EXPECT_EQ(readFile(d.path / "out.qiv"), expected());
         },
         2},
        {"a folder's default access list: the result is replaced whole and keeps the earlier access list",
         [](const ScratchDir& d) {
             // The default list gives each new file in the folder an entry for user 65534. When it
             // cannot be set, out.qiv is not made, `earlierAcl` stays empty and the check has
             // nothing to compare; the tool still makes the file, so the count of 2 holds.
             if (std::system(("setfacl -d -m u:65534:rw " + d.path.string() + " 2>/dev/null").c_str()) != 0)
                 return d / "out.qiv";  // no access lists here: an ordinary replace
             writeFile(d.path / "out.qiv", "earlier");
             // An entry for another user makes this list differ from the one a new file inherits.
             // Without it, a replacement that kept the inherited list would pass.
             std::system(("setfacl -m u:65533:r " + (d / "out.qiv")).c_str());
             earlierAcl = aclOf(d / "out.qiv");
             earlierInode = inodeOf(d / "out.qiv");
             return d / "out.qiv";
         },
         kDone,
         [](const ScratchDir& d) {
             if (earlierAcl.empty()) return;
             EXPECT_NE(inodeOf(d / "out.qiv"), earlierInode) << "replaced whole";
             EXPECT_EQ(aclOf(d / "out.qiv"), earlierAcl);
             EXPECT_EQ(readFile(d.path / "out.qiv"), expected());
         },
         2},
        {"an append-only folder: copied in place, nothing left that cannot be removed",
         [](const ScratchDir& d) {
             // The file has to exist before the flag is set. An append-only folder still takes new
             // files but lets none be removed or renamed, so a temporary made there would stay
             // behind.
             writeFile(d.path / "out.qiv", "earlier");
             appendOnly = std::system(("chattr +a " + d.path.string() + " 2>/dev/null").c_str()) == 0;
             return d / "out.qiv";
         },
         kDone,
         [](const ScratchDir& d) {
             // The flag has to go before the scratch folder can be removed.
             if (appendOnly) std::system(("chattr -a " + d.path.string()).c_str());
             EXPECT_EQ(readFile(d.path / "out.qiv"), expected());
         },
         2},
        {"an append-only result is refused before anything is written",
         [](const ScratchDir& d) {
             writeFile(d.path / "out.qiv", "earlier");
             // A file with this flag can be opened for appending but not for rewriting, and it
             // cannot be renamed over either. Both ways of putting a result there are closed.
             appendOnly = std::system(("chattr +a " + (d / "out.qiv") + " 2>/dev/null").c_str()) == 0;
             return d / "out.qiv";
         },
         appendOnlySupported() ? kCannotCreate : kDone,
         [](const ScratchDir& d) {
             // Without the flag this was an ordinary replace, and the end of the report has
             // already been compared.
             if (!appendOnly) return;
             std::system(("chattr -a " + (d / "out.qiv")).c_str());
             EXPECT_EQ(readFile(d.path / "out.qiv"), "earlier");
         },
         2},
        {"an immutable result is refused before anything is written",
         [](const ScratchDir& d) {
             writeFile(d.path / "out.qiv", "earlier");
             // `appendOnly` holds whether the immutable flag was set in this case; the expected
             // report relies on the append-only probe for both flags.
             appendOnly = std::system(("chattr +i " + (d / "out.qiv") + " 2>/dev/null").c_str()) == 0;
             return d / "out.qiv";
         },
         appendOnlySupported() ? kCannotCreate : kDone,
         [](const ScratchDir& d) {
             if (!appendOnly) return;
             std::system(("chattr -i " + (d / "out.qiv")).c_str());
             EXPECT_EQ(readFile(d.path / "out.qiv"), "earlier");
         },
         2},
        {"an earlier result in a setgid folder keeps its own group, not the folder's",
         [](const ScratchDir& d) {
             writeFile(d.path / "out.qiv", "earlier");
             // Mode 0640. The group may read, so it matters which group the new file ends up with.
             fs::permissions(d.path / "out.qiv", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
             if (runningAsRoot() && chown(d.path.c_str(), geteuid(), 4323) != 0) ADD_FAILURE() << "chown";
             // In a folder with this bit a new file takes the folder's group, here 4323 under
             // root, so the tool has to put the earlier group back on the file that replaces the
             // old one.
             fs::permissions(d.path, fs::perms::set_gid, fs::perm_options::add);
             return d / "out.qiv";
         },
         kDone,
         [](const ScratchDir& d) {
             struct stat info;
             ASSERT_EQ(stat((d / "out.qiv").c_str(), &info), 0);
             EXPECT_EQ(info.st_gid, getegid()) << "the folder's group would let it be read";
             // The mask drops the file type and keeps the permissions together with the setuid,
             // setgid and sticky bits.
             EXPECT_EQ(info.st_mode & 07777, 0640u);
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
        // The picture is there before `prepare` runs, so it counts among the files of each case.
        writeFile(dir.path / "a.tga", tgaFile(2, 24, 1, 1, kPixel));
        const std::string result = c.prepare(dir);
        ToolResult r = runTool({"0", "0", result, "TGA", "#" + (dir / "a.tga"), "<NOONE>", "#", "0"});
        // The status is 1 for a finished conversion and for a refusal alike.
        EXPECT_EQ(r.status, 1);
        // Checked first because a shorter report would make the subtraction below wrap round, and
        // substr would throw.
        ASSERT_GE(r.out.size(), c.reportEnd.size()) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - c.reportEnd.size()), c.reportEnd) << r.out;
        // This also takes off the flags and restores the settings that the preparation changed, so
        // that the folder can be cleared away afterwards.
        c.check(dir);
        EXPECT_EQ(fileCount(dir.path), c.files) << "nothing is left beside the result";
    }
}

// A new result gets the permissions of any new file: 0666 less the umask.
TEST(OutputFile, NewResultModeFollowsTheUmask) {
    // 0666 less 022 is 0644, less 077 is 0600, and less 002 is 0664.
    for (const auto& [umaskValue, mode] : {std::pair{"022", 0644u}, std::pair{"077", 0600u}, std::pair{"002", 0664u}}) {
        SCOPED_TRACE(umaskValue);
        ScratchDir dir;
        writeFile(dir.path / "a.tga", tgaFile(2, 24, 1, 1, kPixel));
        // The umask is set in the shell that starts the tool, so the test's own stays as it is.
        ToolResult r = runTool({"0", "0", dir / "out.qiv", "TGA", "#" + (dir / "a.tga"), "<NOONE>", "#", "0"},
                               std::string("umask ") + umaskValue + ";");
        ASSERT_GE(r.out.size(), kDone.size());
        EXPECT_EQ(r.out.substr(r.out.size() - kDone.size()), kDone);
        struct stat info;
        ASSERT_EQ(stat((dir / "out.qiv").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode);
    }
}

// What an ordinary user may and may not do: run from root, the tool drops
// to the user nobody.
TEST(OutputFile, OrdinaryUser) {
    if (!runningAsRoot() || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
    const Case cases[] = {
        {"a writable result in a folder that may not be written is written in place",
         [](const ScratchDir& d) {
             // The folder ends up as 0705 and belongs to root. The user nobody may enter it and
             // open the file, which is open to all, but cannot make a temporary beside it.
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
             // Root makes the file in a folder that is open to all. Replacing it would be
             // possible, but the new file would then belong to nobody.
             writeFile(d.path / "out.qiv", "earlier");
             fs::permissions(d.path / "out.qiv", fs::perms::all);
             return d / "out.qiv";
         },
         kDone,
         [](const ScratchDir& d) {
             struct stat info;
             ASSERT_EQ(stat((d / "out.qiv").c_str(), &info), 0);
             // Still root's: an ordinary user cannot give a file away, so the content must have
             // been copied into the old file.
             EXPECT_EQ(info.st_uid, 0u);
             EXPECT_EQ(readFile(d.path / "out.qiv"), expected());
         },
         2},
        {"another user's result in a shared sticky folder, where such files may not be created: written in place",
         [](const ScratchDir& d) {
             fs::create_directory(d.path / "shared");
             // The sticky bit lets only the owner of a file, or of the folder, rename over it or
             // remove it.
             fs::permissions(d.path / "shared", fs::perms::all | fs::perms::sticky_bit);
             writeFile(d.path / "shared/out.qiv", "earlier");
             fs::permissions(d.path / "shared/out.qiv", fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
             // With the setting below, Linux refuses to open such a file with O_CREAT unless it
             // belongs to the caller or to the folder's owner. The folder is root's and the caller
             // is nobody, so the file has to belong to a third user.
             if (chown((d / "shared/out.qiv").c_str(), 4321, 4321) != 0) ADD_FAILURE() << "chown";
             // The setting holds for the whole machine, so its value is kept and written back by
             // the check.
             protectedRegular = readFile("/proc/sys/fs/protected_regular");
             writeFile("/proc/sys/fs/protected_regular", "1");
             return d / "shared/out.qiv";
         },
         kDone,
         [](const ScratchDir& d) {
             // Put back first, because a failing ASSERT below leaves the check early.
             writeFile("/proc/sys/fs/protected_regular", protectedRegular);
             struct stat info;
             ASSERT_EQ(stat((d / "shared/out.qiv").c_str(), &info), 0);
             EXPECT_EQ(info.st_uid, 4321u);
             EXPECT_EQ(readFile(d.path / "shared/out.qiv"), expected());
         },
         2},
        {"a result that may not be written stays",
         [](const ScratchDir& d) {
             writeFile(d.path / "out.qiv", "earlier");
             // Mode 0404: readable but not writable. The folder would let nobody rename a new file
             // over it, yet the file's own permissions must be respected.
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
        // Open to all, so that what stops the tool is what the case sets up and not the scratch
        // folder itself.
        fs::permissions(dir.path, fs::perms::all);
        writeFile(dir.path / "a.tga", tgaFile(2, 24, 1, 1, kPixel));
        fs::permissions(dir.path / "a.tga", fs::perms::all);
        const std::string result = c.prepare(dir);
        ToolResult r = runTool({"0", "0", result, "TGA", "#" + (dir / "a.tga"), "<NOONE>", "#", "0"}, "", kAsNobody);
        // Standard error is shown as well, since a setpriv that could not start would report
        // itself there.
        EXPECT_EQ(r.status, 1) << r.err;
        ASSERT_GE(r.out.size(), c.reportEnd.size()) << r.out << r.err;
        EXPECT_EQ(r.out.substr(r.out.size() - c.reportEnd.size()), c.reportEnd) << r.out;
        c.check(dir);
        EXPECT_EQ(fileCount(dir.path), c.files) << "nothing is left beside the result";
    }
}

// A result path that names a file the run reads, by any spelling, or the
// report's own streams: refused before anything is touched.
TEST(OutputFile, NeverASourceNorTheReport) {
    const Bytes picture = tgaFile(2, 24, 1, 1, kPixel);
    // A grey mask of 8 bits and a single pixel. It is written for each case and named to the tool
    // each time, but the cases without a mask give it no type.
    const Bytes mask = tgaFile(3, 8, 1, 1, "\x80");
    const struct {
        const char* name;
        std::string result;      // in the scratch folder, unless it starts with "/"
        bool withMask;
        // What the shell does before it starts the tool, such as opening a.tga as descriptor 3,
        // which makes /proc/self/fd/3 another name of the picture.
        std::string shellPrefix;
        // A command that starts the tool in its turn. In the pipe case the inner sh gets the tool
        // as $0 and its arguments as $@, so that the tool's output goes into a pipe.
        std::string launcher;
    } cases[] = {
        {"the picture itself", "a.tga", false, "", ""},
        {"the picture by another spelling", "sub/../a.tga", false, "", ""},
        {"the picture through a symbolic link", "link.qiv", false, "", ""},
        {"the picture through a hard link", "hard.qiv", false, "", ""},
        {"the picture through an open descriptor", "/proc/self/fd/3", false, "exec 3<a.tga;", ""},
        {"the mask through a symbolic link", "masklink.qiv", true, "", ""},
        {"standard output, a file", "/dev/stdout", false, "", ""},
        {"standard error, a file", "/dev/stderr", false, "", ""},
        {"standard output, a pipe", "/dev/stdout", false, "", "sh -c '\"$0\" \"$@\" | cat'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        writeFile(dir.path / "a.tga", picture);
        writeFile(dir.path / "m.tga", mask);
        fs::create_directory(dir.path / "sub");
        fs::create_symlink(dir.path / "a.tga", dir.path / "link.qiv");
        fs::create_hard_link(dir.path / "a.tga", dir.path / "hard.qiv");
        // A relative target, looked up from the folder the link lies in.
        fs::create_symlink("m.tga", dir.path / "masklink.qiv");
        const std::string result = c.result[0] == '/' ? c.result : dir / c.result;
        // The change of folder comes first because the prefix names a.tga without a path.
        ToolResult r = runTool({"0", "0", result, "TGA", "#" + (dir / "a.tga"), c.withMask ? "TGA" : "<NOONE>",
                                "#" + (dir / "m.tga"), "0"},
                               "cd '" + dir.path.string() + "' && " + c.shellPrefix, c.launcher);
        // Behind the pipe the status is that of cat and not of the tool.
        if (c.launcher.empty()) {
            EXPECT_EQ(r.status, 1);
        }
        ASSERT_GE(r.out.size(), kCannotCreate.size()) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - kCannotCreate.size()), kCannotCreate) << r.out;
        // rfind from position 0 asks whether the output begins with this text. Had the tool opened
        // its own report as the result, the beginning would be cut off or overwritten.
        EXPECT_EQ(r.out.rfind("QIV Image Converter\n", 0), 0u) << "the report, and nothing written over it";
        // A zero byte would come from a result written into the report, or from a gap left when
        // the report was cut short under a stream that wrote on.
        EXPECT_EQ(r.out.find('\0'), std::string::npos);
        EXPECT_EQ(r.err, "qivconv: " + result + ": is a file this run reads, or where its report goes\n");
        // Many of the paths above lead to this very file, so opening one of them for writing with
        // truncation would have emptied it.
        EXPECT_EQ(readFile(dir.path / "a.tga"), picture);
        EXPECT_EQ(readFile(dir.path / "m.tga"), mask);
    }
}

// The picture reached through a layered mount (an overlay shows the upper
// layer's file under its own device), or under another spelling where the
// file system folds case and numbers each spelling apart (exFAT in user
// space): the result that names it is still refused, by both tools.
TEST(OutputFile, NeverASourceOnLayeredOrCaseFoldingMounts) {
    if (!runningAsRoot()) GTEST_SKIP() << "needs root to mount";
    const Bytes picture = tgaFile(2, 24, 1, 1, kPixel);
    // Both cases share one folder, so each has to undo its mount before the next begins.
    ScratchDir dir;
    const struct {
        const char* name;
        std::string mount;                  // makes the layout; "" when it cannot be had here
        std::string picture, result, undo;  // in the scratch folder
    } cases[] = {
        {"an overlay: the picture in the merged view, the result in the upper layer",
         "mkdir -p lower upper work merged && cp a.tga upper/pic.tga && "
         "mount -t overlay overlay -o lowerdir=lower,upperdir=upper,workdir=work merged",
         "merged/pic.tga", "upper/pic.tga", "umount merged"},
        {"exFAT in user space: Pic.Tga for pic.tga",
         "command -v mount.exfat-fuse && truncate -s 8M ex.img && mkfs.exfat ex.img && mkdir ex && "
         "mount.exfat-fuse \"$(losetup -f --show ex.img)\" ex && cp a.tga ex/pic.tga",
         "ex/pic.tga", "ex/Pic.Tga", "umount ex; losetup -j ex.img | cut -d: -f1 | xargs -r losetup -d"},
    };
    writeFile(dir.path / "a.tga", picture);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string here = "cd '" + dir.path.string() + "' && ";
        // The parentheses make the redirection cover the whole chain. When a step fails, the undo
        // clears up those that had succeeded, and the case is passed over.
        if (std::system((here + "(" + c.mount + ") >/dev/null 2>&1").c_str()) != 0) {
            std::system((here + c.undo + " >/dev/null 2>&1").c_str());
            continue;  // not to be had here
        }
        // The two paths differ in device or inode number although they reach the same content, so
        // comparing those numbers would not find the match.
        ToolResult q = runTool({"0", "0", dir / c.result, "TGA", "#" + (dir / c.picture), "<NOONE>", "#", "0"});
        ASSERT_GE(q.out.size(), kCannotCreate.size()) << q.out;
        EXPECT_EQ(q.out.substr(q.out.size() - kCannotCreate.size()), kCannotCreate) << q.out;
        ToolResult t = runQivtool({"convert", dir / c.picture, "-o", dir / c.result});
        EXPECT_EQ(t.status, 1);
        EXPECT_NE(t.err.find("is a file this run reads"), std::string::npos) << t.err;
        EXPECT_EQ(readFile(dir.path / c.picture), picture);
        // Unmounted before the scratch folder goes, so that its removal does not meet a folder
        // still in use.
        std::system((here + c.undo + " >/dev/null 2>&1").c_str());
    }
}

// A result that does not fit (a full file system, a file size limit) is
// refused before the earlier result is touched, however it is written.
TEST(OutputFile, NoRoomKeepsTheEarlierResult) {
    const std::string kSizeLimit = "ulimit -f 64;";  // 32 KiB
    // Exactly 16 + 512 * 512 * 4 = 1048592 bytes, far above both the size limit and the 256 KiB of
    // the small file system.
    const Bytes big = tgaFile(2, 24, 512, 512, Bytes(512u * 512u * 3u, 'b'));  // a result of 1 MiB
    ScratchDir dir;
    writeFile(dir.path / "a.tga", big);
    const fs::path small = dir.path / "small";
    fs::create_directory(small);
    // The mount is tried by root alone. Where it is not made, `mounted` is false and the three
    // full cases are left out.
    const bool mounted = runningAsRoot() &&
                         std::system(("mount -t tmpfs -o size=256k tmpfs '" + small.string() + "' 2>/dev/null").c_str()) == 0;
    const struct {
        const char* name;
        bool full;  // on the small file system, else under a size limit
        bool symlink, hardLink;
    } cases[] = {
        {"size limit, replaced whole", false, false, false},
        {"size limit, a symbolic link", false, true, false},
        {"size limit, a hard link", false, false, true},
        {"full, replaced whole", true, false, false},
        {"full, a symbolic link into it", true, true, false},
        {"full, a hard link", true, false, true},
    };
    for (const auto& c : cases) {
        if (c.full && !mounted) continue;
        SCOPED_TRACE(c.name);
        // a.tga lies outside the small file system, so the picture takes none of its room.
        const fs::path home = c.full ? small : dir.path / "plain";
        fs::create_directories(home);
        writeFile(home / "out.qiv", "earlier");
        fs::path result = home / "out.qiv";
        // A second name makes the tool copy in place instead of replacing the file, so the room
        // has to be checked on that way too.
        if (c.hardLink) fs::create_hard_link(home / "out.qiv", home / "other.qiv");
        if (c.symlink) {
            result = dir.path / "link.qiv";
            fs::create_symlink(home / "out.qiv", result);
        }
        ToolResult r = runTool({"0", "0", result.string(), "TGA", "#" + (dir / "a.tga"), "<NOONE>", "#", "0"},
                               c.full ? "" : kSizeLimit);
        ASSERT_GE(r.out.size(), kCannotWrite.size()) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - kCannotWrite.size()), kCannotWrite) << r.out;
        EXPECT_EQ(readFile(home / "out.qiv"), "earlier");
        // The file system has 256 KiB and holds little more than the short earlier result. More
        // than 200 KiB free means that no partial result filled it in the meantime and stayed.
        if (c.full) {
            struct statvfs room;
            ASSERT_EQ(statvfs(small.c_str(), &room), 0);
            EXPECT_GT(room.f_bfree * room.f_frsize, 200u << 10) << "nothing is written once there is no room";
        }
        // Removing a path that does not exist is no error, so the links can be cleared away
        // without asking which case made them.
        fs::remove(home / "other.qiv");
        fs::remove(dir.path / "link.qiv");
        EXPECT_EQ(fileCount(home), 1u) << "nothing is left beside the result";
    }
    // This has to come before `dir` goes out of scope and its folder is removed.
    if (mounted) std::system(("umount '" + small.string() + "'").c_str());
}

// On a file system that cannot set space aside (ext3: no extents), a copy
// in place that would not fit is refused before it begins: the earlier
// result stays whole, through both of its names. Blocks of 1 KiB with some
// kept for root, and of 4 KiB with none, so that the units of the room
// check show.
TEST(OutputFile, NoReservationNoPromise) {
    for (const char* options : {"", "-b 4096 -m 0"}) {
        SCOPED_TRACE(std::string("mkfs.ext3 ") + options);
        ScratchDir dir;
        const fs::path disk = dir.path / "ext3";
        fs::create_directory(disk);
        const std::string image = dir / "ext3.img";
        // Image, file system and mount are made in one chain, so any step that fails skips the
        // test. The skip leaves the whole test, the second set of options included.
        if (!runningAsRoot() ||
            std::system(("truncate -s 8M '" + image + "' && mkfs.ext3 -q -F " + options + " '" + image +
                         "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" + disk.string() + "' 2>/dev/null")
                            .c_str()) != 0)
            GTEST_SKIP() << "needs root, mkfs.ext3 and a loop device";
        const Bytes earlier(100000, 'e');
        writeFile(disk / "out.qiv", earlier);
        // The second name rules out a plain replace, so the result must be copied into the earlier
        // file.
        fs::create_hard_link(disk / "out.qiv", disk / "other.qiv");
        // A result of 1 MiB, and room for it once but not twice: the finished
        // result is written, then it would be copied into the earlier one.
        writeFile(dir.path / "a.tga", tgaFile(2, 32, 512, 512, Bytes(512u * 512u * 4u, 'p')));
        struct statvfs room;
        ASSERT_EQ(statvfs(disk.c_str(), &room), 0);
        // `f_bavail` leaves out the blocks kept for root. `keep` is 1.5 MiB: the finished result
        // of 1 MiB fits, and about half a MiB is left, too little for the copy even with the
        // 100000 bytes of the earlier file reused.
        const std::uint64_t free = room.f_bavail * room.f_frsize, keep = (1u << 20) * 3 / 2;
        ASSERT_GT(free, keep);
        // Takes up everything but `keep`.
        writeFile(disk / "filler", Bytes(static_cast<std::size_t>(free - keep), 'f'));
        // The second tool can use the same layout because the first must have left everything as
        // it found it.
        for (const char* tool : {"qivconv", "qivtool"}) {
            SCOPED_TRACE(tool);
            if (std::string(tool) == "qivconv") {
                ToolResult r = runTool({"0", "0", (disk / "out.qiv").string(), "TGA", "#" + (dir / "a.tga"), "<NOONE>", "#", "0"});
                ASSERT_GE(r.out.size(), kCannotWrite.size()) << r.out;
                EXPECT_EQ(r.out.substr(r.out.size() - kCannotWrite.size()), kCannotWrite) << r.out;
            } else {
                ToolResult r = runQivtool({"convert", dir / "a.tga", "-o", (disk / "out.qiv").string()});
                EXPECT_EQ(r.status, 1) << r.out << r.err;
                EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
            }
            // Compared inside EXPECT_TRUE so that a failure does not print 100000 bytes.
            EXPECT_TRUE(readFile(disk / "out.qiv") == earlier) << "the earlier result was touched";
            EXPECT_TRUE(readFile(disk / "other.qiv") == earlier) << "the earlier result was touched";
        }
        // Where it fits, it is copied in place as ever.
        fs::remove(disk / "filler");
        ToolResult r = runQivtool({"convert", dir / "a.tga", "-o", (disk / "out.qiv").string()});
        EXPECT_EQ(r.status, 0) << r.err;
        // Read through the other name, which shows the new content only if it was copied into the
        // file both names share.
        EXPECT_EQ(readFile(disk / "other.qiv").size(), 16u + (1u << 20));
        std::system(("umount '" + disk.string() + "'").c_str());
    }
}

// A result path that is a link flipping between a device and the picture
// while the tools run: whatever each run says, the picture never changes.
TEST(OutputFile, ALinkSwappedUnderTheRunNeverTouchesThePicture) {
    ScratchDir dir;
    const Bytes picture = tgaFile(2, 24, 1, 1, kPixel);
    writeFile(dir.path / "a.tga", picture);
    const fs::path link = dir.path / "link.qiv";
    // The link exists before the thread starts, so the first run already finds one.
    fs::create_symlink("/dev/null", link);
    std::atomic<bool> done{false};
    // The thread uses `dir`, `link` and `done` by reference, so it has to be joined before they
    // go.
    std::thread flipper([&] {
        const fs::path next = dir.path / "next.qiv";
        for (bool toPicture = true; !done.load(); toPicture = !toPicture) {
            std::error_code ignored;
            // Each new link is made under a side name and renamed over the old one. A rename takes
            // effect in one step, so link.qiv is there at every moment and leads either to the
            // device or to the picture. Errors go into `ignored`, because an exception leaving the
            // thread would end the whole program.
            fs::remove(next, ignored);
            fs::create_symlink(toPicture ? dir.path / "a.tga" : fs::path("/dev/null"), next, ignored);
            fs::rename(next, link, ignored);
        }
    });
    // What the runs return is not looked at, since either answer can be right depending on where
    // the link led at that moment.
    for (int run = 0; run < 300; ++run) {
        runTool({"0", "0", link.string(), "TGA", "#" + (dir / "a.tga"), "<NOONE>", "#", "0"});
        runQivtool({"convert", dir / "a.tga", "-o", link.string()});
    }
    done = true;
    flipper.join();
    EXPECT_EQ(readFile(dir.path / "a.tga"), picture);
}

// The temporary files of runs killed outright are removed by the next run
// that writes into their folder: those whose lock no one holds, whatever
// machine, container or namespace made them, and those of runs that did
// not lock whose process is gone (or from an earlier boot). A live run's
// (its lock held, or its process there), another namespace's unlocked ones
// and unknown ones stay.
TEST(OutputFile, TemporariesOfDeadRunsAreRemoved) {
    // Eight characters of the boot id and the terminator, which the initialiser already puts
    // there.
    char boot[9] = {};
    {
        std::FILE* f = std::fopen("/proc/sys/kernel/random/boot_id", "r");
        if (!f || std::fread(boot, 1, 8, f) != 8) GTEST_SKIP() << "no boot id";
        std::fclose(f);
    }
    struct stat ns;
    // The inode number of this entry tells one process namespace from another.
    ASSERT_EQ(stat("/proc/self/ns/pid", &ns), 0);
    // Gives a process number that was real and is now free. The wait matters: until then the ended
    // child is still listed under its number and would count as there.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    const std::string here = "n" + std::to_string(ns.st_ino);
    // The name a run without a lock leaves: with boot id 1234abcd, namespace 7 and process 42 it
    // is .qivconv-b1234abcdn7p42-Ab3dE9.
    const auto name = [&](const std::string& bootId, const std::string& space, long pid) {
        return ".qivconv-b" + bootId + space + "p" + std::to_string(pid) + "-Ab3dE9";
    };
    // Runs that lock name their machine too.
    const auto locking = [&](const std::string& machine, const std::string& space, long pid) {
        // The boot id in these names is a fixed one, and the machine is made up too, so the
        // process number says nothing here and the lock has to decide.
        return ".qivconv-m" + machine + "b0badb007" + space + "p" + std::to_string(pid) + "-Ab3dE9";
    };
    // The two differ in the process number alone; what sets them apart for the tool is that `held`
    // is locked further down.
    const std::string held = locking("1234abcd", "n1", 1), free = locking("1234abcd", "n1", 2);
    // The second entry carries the number of this living process but another boot id, so the
    // number has been given out anew since. The fourth names a process gone here, but in namespace
    // n1 the same number may belong to a live one. The fifth says nothing about its maker, so it
    // stays.
    const std::vector<std::pair<std::string, bool>> temporaries = {  // name, stays
        {name(boot, here, gone), false},
        {name("0badb007", here, getpid()), false},
        {name(boot, here, getpid()), true},
        {name(boot, "n1", gone), true},
        {".qivconv-Ab3dE9", true},
        {held, true},
        {free, false},
    };
    // As root, and as a user who may not signal the live processes of
    // others (kill answers EPERM: they are not gone).
    std::vector<std::string> users = {""};
    // The second user is tried only where root can switch to it with setpriv.
    if (geteuid() == 0 && std::system("command -v setpriv >/dev/null") == 0)
        users.push_back("setpriv --reuid=nobody --regid=nogroup --clear-groups ");
    for (const std::string& user : users) {
        for (const char* tool : {"qivconv", "qivtool"}) {
            SCOPED_TRACE(std::string(tool) + (user.empty() ? "" : " as nobody"));
            ScratchDir dir;
            writeFile(dir.path / "a.tga", tgaFile(2, 24, 1, 1, kPixel));
            fs::create_directory(dir.path / "out");
            // Removing a file takes write permission on its folder and not on the file, so with
            // these rights nobody can clear away what root has written.
            if (!user.empty()) fs::permissions(dir.path, fs::perms::all);
            if (!user.empty()) fs::permissions(dir.path / "out", fs::perms::all);
            std::vector<std::pair<std::string, bool>> left = temporaries;
            // Another user's live run, by its number: the first process.
            if (!user.empty()) left.push_back({name(boot, here, 1), true});
            // Process 1 belongs to root, so a signal from nobody is refused with EPERM. That
            // answer means the process exists, and its file must stay.
            for (const auto& [temporary, stays] : left) writeFile(dir.path / "out" / temporary, "left");
            // A live run on another machine holds its temporary's lock.
            const int lock = open((dir.path / "out" / held).c_str(), O_RDWR | O_CLOEXEC);
            // Zero start and length cover the whole file, however long it is, and this kind of
            // lock needs the process field to be zero as well.
            struct flock range {};
            range.l_type = F_WRLCK;
            range.l_whence = SEEK_SET;
            // The lock belongs to the open descriptor, which O_CLOEXEC keeps out of the tool about
            // to be started. It is held until the descriptor is closed after the run.
            ASSERT_EQ(fcntl(lock, F_OFD_SETLK, &range), 0);
            if (std::string(tool) == "qivconv")
                runTool({"0", "0", dir / "out/a.qiv", "TGA", "#" + (dir / "a.tga"), "<NOONE>", "#", "0"}, "", user);
            else
                EXPECT_EQ(runQivtool({"convert", dir / "a.tga", "--out-dir", dir / "out"}, "", user).status, 0);
            close(lock);
            // Both ways of naming the result, a path for one tool and a folder for the other, lead
            // to out/a.qiv.
            EXPECT_EQ(readFile(dir.path / "out/a.qiv"), expected());
            for (const auto& [temporary, stays] : left)
                EXPECT_EQ(fs::exists(dir.path / "out" / temporary), stays) << temporary;
        }
    }
}

// Two runs copying into one hard-linked result take turns: it ends up as
// one of the two results, whole.
TEST(OutputFile, TwoRunsInPlaceTakeTurns) {
    ScratchDir dir;
    // The results are 4 MiB each, so that copying takes long enough for two runs to overlap.
    const int side = 1024;
    writeFile(dir.path / "a.tga", tgaFile(2, 24, side, side, Bytes(side * side * 3u, 'a')));
    writeFile(dir.path / "b.tga", tgaFile(2, 24, side, side, Bytes(side * side * 3u, 'b')));
    writeFile(dir.path / "out.qiv", "earlier");
    // The second name makes both runs copy in place, where their writes could mix; a replace by
    // rename could not show this.
    fs::create_hard_link(dir.path / "out.qiv", dir.path / "other.qiv");
    const auto run = [&](const char* picture) {
        return toolPath() + " 0 0 '" + (dir / "out.qiv") + "' TGA '#" + (dir / picture) + "' '<NOONE>' '#' 0";
    };
    // Both runs go to the background at once. `wait` without operands returns 0 whatever the runs
    // returned, so the status checked below is that of the shell alone.
    const std::string both = "(" + run("a.tga") + " & " + run("b.tga") + " & wait) >/dev/null 2>&1";
    const Bytes a = readFile(dir.path / "a.tga"), b = readFile(dir.path / "b.tga");
    std::string pixelsA, pixelsB;
    for (int i = 0; i < side * side; ++i) {
        // Each pixel gains an opaque alpha byte. The two results differ in every colour byte, so a
        // mixture equals neither of them.
        pixelsA += "aaa\xff";
        pixelsB += "bbb\xff";
    }
    const Bytes resultA = qivFile(side, side, pixelsA), resultB = qivFile(side, side, pixelsB);
    // A copy waits for the lock of another that is under way: held here, the
    // result stays as it was until it is let go.
    {
        // Opened for writing as well, which a write lock requires.
        const int held = open((dir / "out.qiv").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(held, 0);
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        ASSERT_EQ(fcntl(held, F_OFD_SETLK, &whole), 0);
        // The tool runs in a thread because it cannot finish while the lock is held here. system
        // gives a wait status, in which exit code 1, the tool's answer after a conversion too,
        // appears as 256.
        std::thread waiting([&] { EXPECT_EQ(std::system((run("a.tga") + " >/dev/null 2>&1").c_str()), 1 << 8); });
        // Time for the tool to make its result and reach the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(readFile(dir.path / "other.qiv"), "earlier") << "copied in while another copy held the lock";
        // Closing the descriptor gives up the lock. The join must come before the next read, since
        // the copy happens in between.
        close(held);
        waiting.join();
        EXPECT_EQ(readFile(dir.path / "other.qiv"), resultA);
    }
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(std::system(both.c_str()), 0);
        const Bytes result = readFile(dir.path / "other.qiv");
        // Either run may be the last, so both results are accepted. The comparison is made inside
        // ASSERT_TRUE so that a failure does not print megabytes.
        ASSERT_TRUE(result == resultA || result == resultB) << "round " << round << ": a result spliced from both";
    }
}

TEST(OutputFile, PipeWhoseReaderLeavesIsAFailedWrite) {
    ScratchDir dir;
    // The result is 1 MiB, more than the 64 KiB a Linux pipe usually holds, so the tool still has
    // bytes to write when the reader has gone.
    writeFile(dir.path / "a.tga", tgaFile(3, 8, 512, 512, Bytes(512 * 512, 'g')));
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    // The reader takes one byte and goes; the tool's later writes find no reader.
    ToolResult r = runTool({"0", "0", dir / "pipe", "TGA", "#" + (dir / "a.tga"), "<NOONE>", "#", "0"},
                           "(head -c 1 '" + (dir / "pipe") + "' >/dev/null) &", "timeout 20");
    // A tool ended by SIGPIPE would give another status and no report, and one that hung would be
    // stopped by timeout, which then returns 124.
    EXPECT_EQ(r.status, 1);
    ASSERT_GE(r.out.size(), kCannotWrite.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - kCannotWrite.size()), kCannotWrite);
}

}  // namespace

#endif
