// End to end: the real binary on small files, report and QIV bytes exact.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "fixtures.h"
#include "tool_runner.h"

namespace {

// Expected reports are built from these strings and compared byte for byte, so tabs, trailing
// spaces and blank lines count. runCase puts this title in front itself; the tests that call
// runTool directly add it where they compare whole output.
const std::string kTitle = "QIV Image Converter\n";
const std::string kDone = "\n DONE: Convert Successful!\n\n";
// Closes a report that ends in failure. The exit status does not tell the two endings apart:
// runCase expects 1 for both, so this text and kDone are what distinguish them.
const std::string kFailed = "\n ERROR: Not converted!\n\n";

// Takes the values as the tool prints them, not as they are passed. The compress text is echoed
// unchanged ("0.9" stays "0.9"), but an argument "#@/a.tga" is shown as "@/a.tga" without its
// first character, and a lone "#" as an empty path. The result path loses no leading character. In
// the paths, a '*' in the argument appears as a space.
std::string options(const std::string& compress, const std::string& result, const std::string& imageType,
                    const std::string& imagePath, const std::string& maskType, const std::string& maskPath) {
    return "| Convert options\n-| Compress method:\t" + compress + "\n-| Result file path:\t" + result +
           "\n-| Image type:\t\t" + imageType + "\n-| Image path:\t\t" + imagePath + "\n-| Mask type:\t\t" +
           maskType + "\n-| Mask path:\t\t" + maskPath + "\n";
}

// The format number is the count of bytes per pixel: 1 for an 8-bit source, 3 for 24 bits and 4
// for 32 bits. It describes the source as loaded, not the QIV, which holds four bytes per pixel.
std::string loaded(const std::string& who, int w, int h, int format) {
    return "| " + who + ": Available format\n| " + who + ": Load Successful. Width: " + std::to_string(w) +
           "; Height: " + std::to_string(h) + "; Format: " + std::to_string(format) + "\n";
}

// The first line still says the format is available, because it judges the type argument; the load
// of the file fails after that.
std::string notLoaded(const std::string& who) {
    return "| " + who + ": Available format\n| " + who + ": File does not loaded!\n";
}

// Expected once the picture, and the mask if there is one, have been accepted. Failures to create
// or write the result therefore come after this block, while load and size errors appear without
// it.
std::string converting(int w, int h) {
    return "| Convert...\n-| Width: " + std::to_string(w) + "; Height: " + std::to_string(h) + ";\n";
}

// Pictures of width 1 and height 2: row 0 holds pixel A, row 1 pixel B.
const Bytes kGrey2 = "\x41\x42";
// The values run from 1 to 6 so that swapped bytes or rows show. With no mask the expected QIV is
// 04 05 06 ff 01 02 03 ff: row 1 first, byte order within the pixel kept, 0xff added.
const Bytes kRgb2 = "\x01\x02\x03\x04\x05\x06";
// The fourth bytes, 07 and 08, are the alphas. They must survive without a mask, giving 04 05 06
// 08 first, and be replaced when there is one.
const Bytes kRgba2 = "\x01\x02\x03\x07\x04\x05\x06\x08";

// One run of the tool with everything it should print and leave behind. It is filled as an
// aggregate, so the order of the fields matters to each row of the case tables.
struct Case {
    const char* name;
    // Keys are paths relative to the scratch folder and may contain subfolders and spaces, such as
    // "my pics/a b.tga". The number of entries also enters the count of files expected after the
    // run.
    std::map<std::string, Bytes> files;  // created in the scratch folder
    // Arguments; "@" is replaced by the scratch folder's path.
    std::vector<std::string> args;
    // May contain "@" as well, which runCase expands in the same way as in the arguments.
    std::string report;                 // after the title
    const char* resultName = "out.qiv";  // where the QIV should be
    // Independent of success: with compress method 1 the report ends in kFailed, yet a file
    // holding just "QIV" is expected.
    bool expectFile = false;
    // Compared only when expectFile is set.
    Bytes file;
};

// Replaces each '@' wherever it stands, so "#@/a.tga" with the folder /tmp/x becomes
// "#/tmp/x/a.tga". A case therefore cannot use a literal '@' in its arguments or report.
// Characters of the inserted folder are not scanned again.
std::string at(const std::string& dir, const std::string& arg) {
    std::string out;
    for (char c : arg) out += c == '@' ? dir : std::string(1, c);
    return out;
}

// Gives each case its own scratch folder, so no result of one case can satisfy or disturb another.
// The expectations carry the case's name, as all cases of a table run inside a single test.
void runCase(const Case& c) {
    ScratchDir dir;
    const std::string d = dir.path.string();
    for (const auto& [name, bytes] : c.files) {
        // Needed for names with a subfolder. For a plain name the parent is the scratch folder
        // itself, which exists already, and the call does nothing.
        std::filesystem::create_directories((dir.path / name).parent_path());
        writeFile(dir.path / name, bytes);
    }
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(at(d, a));
    ToolResult r = runTool(args);
    // 1 is expected from conversions that succeed as well as from those that fail.
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, consoleText(kTitle + at(d, c.report))) << c.name;
    const std::filesystem::path result = dir.path / c.resultName;
    if (c.expectFile) {
        // An assertion rather than an expectation, so that readFile is not reached without a file.
        // It leaves runCase alone; the caller's loop goes on to the next case.
        ASSERT_TRUE(std::filesystem::exists(result)) << c.name;
        EXPECT_EQ(readFile(result), c.file) << c.name;
    } else {
        EXPECT_FALSE(std::filesystem::exists(result)) << c.name;
    }
    // Nothing but the sources and the result is left behind.
    std::size_t entries = 0;
    // Recursive, so a stray file beside a source in a subfolder is found too.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path)) {
        // Folders are left out of the count, since those made for the sources, such as "my pics",
        // are not entries of c.files.
        if (entry.is_regular_file()) ++entries;
    }
    // For the typical run this is 2 sources + 1 result = 3. The sum relies on no case writing its
    // result over one of its own sources.
    EXPECT_EQ(entries, c.files.size() + (c.expectFile ? 1 : 0)) << c.name;
}

// 4096 pixels of 4 bytes whose values vary with position, so that a shifted or swapped pixel
// shows. The casts keep the low 8 bits: pixel 300 is 44 (300 - 256), 18 (300 >> 4), 132 (900 -
// 768) and 0x99. That constant last byte must not reach the QIV, where the mask replaces it.
Bytes hero() {
    Bytes p;
    for (int i = 0; i < 64 * 64; ++i) {
        p += static_cast<char>(i);
        p += static_cast<char>(i >> 4);
        p += static_cast<char>(i * 3);
        p += static_cast<char>(0x99);
    }
    return p;
}

// One byte for each pixel of hero(), cut to 8 bits: pixel 300 gives 2100 >> 3 = 262, stored as 6.
Bytes heroMask() {
    Bytes m;
    for (int i = 0; i < 64 * 64; ++i) m += static_cast<char>((i * 7) >> 3);
    return m;
}

// The 64 x 64 picture with its mask as alpha, the last row first.
Bytes heroQiv() {
    const Bytes p = hero(), m = heroMask();
    Bytes out;
    // Rows run backwards while columns run forwards, so the picture is flipped but not mirrored.
    // The first pixel written is k = 63 * 64 = 4032, the last is k = 63.
    for (int row = 63; row >= 0; --row) {
        for (int col = 0; col < 64; ++col) {
            const int k = row * 64 + col;
            // Three bytes of the four: the picture's own 0x99 is dropped and the mask byte below
            // takes its place. For k = 4032 the colour is read from offset 16128, and the mask
            // byte is 28224 >> 3 = 3528, stored as 200.
            out += p.substr(4 * static_cast<std::size_t>(k), 3);
            out += m[static_cast<std::size_t>(k)];
        }
    }
    return qivFile(64, 64, out);
}

TEST(Qivconv, Runs) {
    // The smallest picture, shared by the cases that are not about pixel order. Converted without
    // a mask it gives 10 20 30 ff.
    const Bytes rgb1 = tgaFile(2, 24, 1, 1, "\x10\x20\x30");
    // Each row gives name, sources, arguments, report, result name, whether a file is expected and
    // its bytes. A mask supplies one byte per pixel, its first: 24-bit 33 22 11 gives 0x33. A grey
    // picture byte is repeated, 0x42 becoming 42 42 42. Compress "0.9" counts as 0, "1e10" does
    // not. An unsupported source still counts with its header's size: no mismatch line follows
    // when the other source is equally large, but one does when it differs. Pixel data with zero
    // bytes needs the Bytes form with a length, since a plain literal ends at the first zero.
    const Case cases[] = {
        {"typical run",
         {{"hero.tga", tgaFile(2, 32, 64, 64, hero())}, {"hero_a.tga", tgaFile(3, 8, 64, 64, heroMask())}},
         {"0", "0", "@/out.qiv", "TGA", "#@/hero.tga", "TGA", "#@/hero_a.tga", "300"},
         options("0", "@/out.qiv", "TGA", "@/hero.tga", "TGA", "@/hero_a.tga") + loaded("Image", 64, 64, 4) +
             loaded("Mask", 64, 64, 1) + converting(64, 64) + kDone,
         "out.qiv", true, heroQiv()},
        {"no mask",
         {{"a.tga", rgb1}},
         {"0", "0", "@/out.qiv", "TGA", "#@/a.tga", "<NOONE>", "#", "0"},
         options("0", "@/out.qiv", "TGA", "@/a.tga", "<NOONE>", "") + loaded("Image", 1, 1, 3) +
             converting(1, 1) + kDone,
         "out.qiv", true, qivFile(1, 1, "\x10\x20\x30\xff")},
        {"grey mask",
         {{"a.tga", rgb1}, {"m.tga", tgaFile(3, 8, 1, 1, "\x80")}},
         {"0", "0", "@/out.qiv", "TGA", "#@/a.tga", "TGA", "#@/m.tga", "0"},
         options("0", "@/out.qiv", "TGA", "@/a.tga", "TGA", "@/m.tga") + loaded("Image", 1, 1, 3) +
             loaded("Mask", 1, 1, 1) + converting(1, 1) + kDone,
         "out.qiv", true, qivFile(1, 1, "\x10\x20\x30\x80")},
        {"24-bit mask gives its first byte",
         {{"a.tga", rgb1}, {"m.tga", tgaFile(2, 24, 1, 1, "\x33\x22\x11")}},
         {"0", "0", "@/out.qiv", "TGA", "#@/a.tga", "TGA", "#@/m.tga", "0"},
         options("0", "@/out.qiv", "TGA", "@/a.tga", "TGA", "@/m.tga") + loaded("Image", 1, 1, 3) +
             loaded("Mask", 1, 1, 3) + converting(1, 1) + kDone,
         "out.qiv", true, qivFile(1, 1, "\x10\x20\x30\x33")},
        {"32-bit picture and mask",
         {{"a.tga", tgaFile(2, 32, 1, 2, kRgba2)}, {"m.tga", tgaFile(2, 32, 1, 2, Bytes("\x61\0\0\0\x62\0\0\0", 8))}},
         {"0", "0", "@/out.qiv", "TGA", "#@/a.tga", "TGA", "#@/m.tga", "0"},
         options("0", "@/out.qiv", "TGA", "@/a.tga", "TGA", "@/m.tga") + loaded("Image", 1, 2, 4) +
             loaded("Mask", 1, 2, 4) + converting(1, 2) + kDone,
         "out.qiv", true, qivFile(1, 2, "\x04\x05\x06\x62\x01\x02\x03\x61")},
        {"32-bit picture keeps its alpha, last row first",
         {{"a.tga", tgaFile(2, 32, 1, 2, kRgba2)}},
         {"0", "0", "@/out.qiv", "TGA", "#@/a.tga", "<NOONE>", "#", "0"},
         options("0", "@/out.qiv", "TGA", "@/a.tga", "<NOONE>", "") + loaded("Image", 1, 2, 4) +
             converting(1, 2) + kDone,
         "out.qiv", true, qivFile(1, 2, "\x04\x05\x06\x08\x01\x02\x03\x07")},
        {"24-bit picture, last row first",
         {{"a.tga", tgaFile(2, 24, 1, 2, kRgb2)}},
         {"0", "0", "@/out.qiv", "TGA", "#@/a.tga", "<NOONE>", "#", "0"},
         options("0", "@/out.qiv", "TGA", "@/a.tga", "<NOONE>", "") + loaded("Image", 1, 2, 3) +
             converting(1, 2) + kDone,
         "out.qiv", true, qivFile(1, 2, "\x04\x05\x06\xff\x01\x02\x03\xff")},
        {"8-bit picture with a grey mask",
         {{"a.tga", tgaFile(3, 8, 1, 2, kGrey2)}, {"m.tga", tgaFile(3, 8, 1, 2, "\x90\x91")}},
         {"0", "0", "@/out.qiv", "TGA", "#@/a.tga", "TGA", "#@/m.tga", "0"},
         options("0", "@/out.qiv", "TGA", "@/a.tga", "TGA", "@/m.tga") + loaded("Image", 1, 2, 1) +
             loaded("Mask", 1, 2, 1) + converting(1, 2) + kDone,
         "out.qiv", true, qivFile(1, 2, "\x42\x42\x42\x91\x41\x41\x41\x90")},
        {"spaces and leading characters",
         {{"my pics/a b.tga", rgb1}},
         {"0", "0.9", "@/out*put.qiv", "TGA", "x@/my*pics/a*b.tga", "<NOONE>", "", "0"},
         options("0.9", "@/out put.qiv", "TGA", "@/my pics/a b.tga", "<NOONE>", "") + loaded("Image", 1, 1, 3) +
             converting(1, 1) + kDone,
         "out put.qiv", true, qivFile(1, 1, "\x10\x20\x30\xff")},
        {"too few arguments",
         {},
         {"0", "0", "@/out.qiv", "TGA", "#@/a.tga", "<NOONE>", "0"},
         "| ERROR: Too few arguments!\n" + kFailed, "out.qiv", false, ""},
        {"too many arguments",
         {{"a.tga", rgb1}},
         {"0", "0", "@/out.qiv", "TGA", "#@/a.tga", "<NOONE>", "#", "0", "0"},
         "| ERROR: Too many arguments!\n" + kFailed, "out.qiv", false, ""},
        {"no arguments", {}, {}, "| ERROR: Too few arguments!\n" + kFailed, "out.qiv", false, ""},
        {"unavailable types",
         {{"a.tga", rgb1}},
         {"0", "0", "@/out.qiv", "tga", "#@/a.tga", "PNG", "#@/a.tga", "0"},
         options("0", "@/out.qiv", "tga", "@/a.tga", "PNG", "@/a.tga") +
             "| Image: Unavailable format\n| Mask: Unavailable format\n" + kFailed, "out.qiv", false, ""},
        {"oddly available types load nothing and print nothing",
         {{"a.tga", rgb1}},
         {"0", "0", "@/out.qiv", "GA", "#@/a.tga", "A B", "#@/a.tga", "0"},
         options("0", "@/out.qiv", "GA", "@/a.tga", "A B", "@/a.tga") + kFailed, "out.qiv", false, ""},
        {"unavailable mask beside a loaded picture",
         {{"a.tga", rgb1}},
         {"0", "0", "@/out.qiv", "TGA", "#@/a.tga", "PNG", "#@/a.tga", "0"},
         options("0", "@/out.qiv", "TGA", "@/a.tga", "PNG", "@/a.tga") + loaded("Image", 1, 1, 3) +
             "| Mask: Unavailable format\n| Image and mask have not equal size!\n" + kFailed, "out.qiv", false, ""},
        {"size mismatch",
         {{"a.tga", rgb1}, {"m.tga", tgaFile(3, 8, 1, 2, "\x01\x02")}},
         {"0", "0", "@/out.qiv", "TGA", "#@/a.tga", "TGA", "#@/m.tga", "0"},
         options("0", "@/out.qiv", "TGA", "@/a.tga", "TGA", "@/m.tga") + loaded("Image", 1, 1, 3) +
             loaded("Mask", 1, 2, 1) + "| Image and mask have not equal size!\n" + kFailed, "out.qiv", false, ""},
        {"unsupported picture kind reports its size",
         {{"a.tga", tgaFile(10, 24, 2, 2, Bytes(12, 'r'))}, {"m.tga", tgaFile(3, 8, 2, 2, "abcd")}},
         {"0", "0", "@/out.qiv", "TGA", "#@/a.tga", "TGA", "#@/m.tga", "0"},
         options("0", "@/out.qiv", "TGA", "@/a.tga", "TGA", "@/m.tga") + notLoaded("Image") +
             loaded("Mask", 2, 2, 1) + kFailed, "out.qiv", false, ""},
        {"unsupported mask kind of another size",
         {{"a.tga", rgb1}, {"m.tga", tgaFile(3, 16, 3, 3, Bytes(18, 'r'))}},
         {"0", "0", "@/out.qiv", "TGA", "#@/a.tga", "TGA", "#@/m.tga", "0"},
         options("0", "@/out.qiv", "TGA", "@/a.tga", "TGA", "@/m.tga") + loaded("Image", 1, 1, 3) +
             notLoaded("Mask") + "| Image and mask have not equal size!\n" + kFailed, "out.qiv", false, ""},
        {"missing picture and mask",
         {},
         {"0", "0", "@/out.qiv", "TGA", "#@/a.tga", "TGA", "#@/m.tga", "0"},
         options("0", "@/out.qiv", "TGA", "@/a.tga", "TGA", "@/m.tga") + notLoaded("Image") +
             notLoaded("Mask") + kFailed, "out.qiv", false, ""},
        {"empty picture path",
         {},
         {"0", "0", "@/out.qiv", "TGA", "", "<NOONE>", "", "0"},
         options("0", "@/out.qiv", "TGA", "", "<NOONE>", "") + notLoaded("Image") + kFailed, "out.qiv", false, ""},
        {"short picture",
         {{"a.tga", tgaFile(2, 24, 2, 2, Bytes(11, 's'))}},
         {"0", "0", "@/out.qiv", "TGA", "#@/a.tga", "<NOONE>", "#", "0"},
         options("0", "@/out.qiv", "TGA", "@/a.tga", "<NOONE>", "") + notLoaded("Image") + kFailed, "out.qiv", false, ""},
        {"width 0",
         {{"a.tga", tgaFile(2, 24, 0, 5, "")}},
         {"0", "0", "@/out.qiv", "TGA", "#@/a.tga", "<NOONE>", "#", "0"},
         options("0", "@/out.qiv", "TGA", "@/a.tga", "<NOONE>", "") + loaded("Image", 0, 5, 3) +
             converting(0, 5) + kDone,
         "out.qiv", true, qivFile(0, 5, "")},
        {"compress method 1 leaves the magic alone",
         {{"a.tga", rgb1}},
         {"0", "1", "@/out.qiv", "TGA", "#@/a.tga", "<NOONE>", "#", "0"},
         options("1", "@/out.qiv", "TGA", "@/a.tga", "<NOONE>", "") + loaded("Image", 1, 1, 3) +
             converting(1, 1) + kFailed,
         "out.qiv", true, "QIV"},
        {"compress method 1e10 is not 0",
         {{"a.tga", rgb1}},
         {"0", "1e10", "@/out.qiv", "TGA", "#@/a.tga", "<NOONE>", "#", "0"},
         options("1e10", "@/out.qiv", "TGA", "@/a.tga", "<NOONE>", "") + loaded("Image", 1, 1, 3) +
             converting(1, 1) + kFailed,
         "out.qiv", true, "QIV"},
        {"result folder does not exist",
         {{"a.tga", rgb1}},
         {"0", "0", "@/nowhere/out.qiv", "TGA", "#@/a.tga", "<NOONE>", "#", "0"},
         options("0", "@/nowhere/out.qiv", "TGA", "@/a.tga", "<NOONE>", "") + loaded("Image", 1, 1, 3) +
             converting(1, 1) + "| ERROR: Cannot create file!\n" + kFailed,
         "nowhere/out.qiv", false, ""},
    };
    for (const Case& c : cases) runCase(c);
}

// Starts from a longer file than the one to be written: 100 bytes against a header of 16 and one
// pixel of 4. Writing over the old bytes without dropping the rest would leave 80 of them, and the
// exact comparison would fail.
TEST(Qivconv, ReplacesAnEarlierResult) {
    ScratchDir dir;
    writeFile(dir / "a.tga", tgaFile(2, 24, 1, 1, "\x10\x20\x30"));
    writeFile(dir / "out.qiv", Bytes(100, 'o'));
    ToolResult r = runTool({"0", "0", dir / "out.qiv", "TGA", "#" + (dir / "a.tga"), "<NOONE>", "#", "0"});
    EXPECT_NE(r.out.find(consoleText(kDone)), std::string::npos) << r.out;
    EXPECT_EQ(readFile(dir / "out.qiv"), qivFile(1, 1, "\x10\x20\x30\xff"));
}

#ifndef _WIN32
// The first argument switches the pause on; the other tests pass "0" there. A single argument is
// also too few, which shows that the pause comes even after an argument error, below the closing
// failure line.
TEST(Qivconv, PauseWithoutATerminalTakesOneByteOfInput) {
    // Standard input is an empty file here: the pause ends at its end.
    ToolResult r = runTool({"1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kTitle + "| ERROR: Too few arguments!\n" + kFailed + "Press any key to continue . . . \n");
}

TEST(Qivconv, ReplacingKeepsPermissionsAndLinks) {
    ScratchDir dir;
    const std::string picture = dir / "a.tga";
    writeFile(dir / "a.tga", tgaFile(2, 24, 1, 1, "\x10\x20\x30"));
    const Bytes expected = qivFile(1, 1, "\x10\x20\x30\xff");

    // An earlier result keeps its permissions.
    writeFile(dir / "out.qiv", "earlier");
    // Mode 0640, chosen to differ from the 0644 that a new file gets under the common umask 022. A
    // result that was simply created afresh would then be noticed.
    std::filesystem::permissions(dir.path / "out.qiv", std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_write |
                                                           std::filesystem::perms::group_read);
    // The output is not looked at; the bytes and the mode of the file are what this test checks.
    runTool({"0", "0", dir / "out.qiv", "TGA", "#" + picture, "<NOONE>", "#", "0"});
    EXPECT_EQ(readFile(dir / "out.qiv"), expected);
    // The mask keeps the nine read, write and execute bits and ignores the set-id and sticky bits.
    EXPECT_EQ(std::filesystem::status(dir.path / "out.qiv").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);

    // A result path that is a link: the file it names is replaced, the link stays.
    std::filesystem::create_directory(dir.path / "real");
    // The target lies in another folder than the link, so the tool has to follow the path to the
    // real file; replacing the entry beside the link would not change this one.
    writeFile(dir / "real/target.qiv", "earlier");
    std::filesystem::create_symlink(dir.path / "real/target.qiv", dir.path / "link.qiv");
    runTool({"0", "0", dir / "link.qiv", "TGA", "#" + picture, "<NOONE>", "#", "0"});
    // is_symlink looks at the entry itself and does not follow it. It fails if the link was
    // replaced by a regular file.
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path / "link.qiv"));
    // Read by its own name and not through the link, so that the check holds for the target
    // itself.
    EXPECT_EQ(readFile(dir / "real/target.qiv"), expected);
}

TEST(Qivconv, FailedWriteIsReportedAndKeepsAnEarlierFile) {
    ScratchDir dir;
    // A source of 512 x 512 grey pixels makes a QIV of 16 + 262144 * 4 = 1048592 bytes. That is
    // well over the limit set below, whether the shell counts it in blocks of 512 or 1024 bytes
    // (32 or 64 KiB).
    writeFile(dir / "a.tga", tgaFile(3, 8, 512, 512, Bytes(512 * 512, 'g')));
    // The picture loads and the conversion starts before the write fails, so the report runs
    // through the "Convert..." block. The limit concerns writing, not reading the 256 KiB source.
    const std::string failedWrite = options("0", dir / "out.qiv", "TGA", dir / "a.tga", "<NOONE>", "") +
                                    loaded("Image", 512, 512, 1) + converting(512, 512) +
                                    "| ERROR: Cannot write file!\n" + kFailed;

    // A file size limit makes the writes fail part way.
    writeFile(dir / "out.qiv", "earlier");
    ToolResult limited = runTool({"0", "0", dir / "out.qiv", "TGA", "#" + (dir / "a.tga"), "<NOONE>", "#", "0"},
                                 "ulimit -f 64;");
    EXPECT_EQ(limited.status, 1);
    EXPECT_EQ(limited.out, kTitle + failedWrite);
    // The earlier content must survive whole, so the tool may not empty the old file before the
    // new one is completely written.
    EXPECT_EQ(readFile(dir / "out.qiv"), "earlier");
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
        (void)entry;
        ++entries;
    }
    // The two are a.tga and the earlier out.qiv.
    EXPECT_EQ(entries, 2u) << "no temporary file is left";

    // A folder that may not be written: sysfs refuses new files even to
    // root, for whom permission bits are no obstacle.
    const std::string unwritable = std::filesystem::exists("/sys/kernel") ? "/sys/kernel/qivconv.qiv" : "";
    // Skipped on systems that have no /sys/kernel.
    if (!unwritable.empty()) {
        ToolResult denied = runTool({"0", "0", unwritable, "TGA", "#" + (dir / "a.tga"), "<NOONE>", "#", "0"});
        // "Cannot create file" rather than "Cannot write file": here no file can be opened at all,
        // whereas under the size limit the writing had begun.
        EXPECT_EQ(denied.out, kTitle + options("0", unwritable, "TGA", dir / "a.tga", "<NOONE>", "") +
                                  loaded("Image", 512, 512, 1) + converting(512, 512) +
                                  "| ERROR: Cannot create file!\n" + kFailed);
    }

    // A full device is written directly, and its failure is seen, also
    // where a compress method other than 0 writes the magic alone.
    for (const char* compress : {"0", "1"}) {
        // Whether the device exists does not depend on the compress method, so the loop ends
        // instead of trying the next one.
        if (!std::filesystem::exists("/dev/full")) break;
        SCOPED_TRACE(compress);
        // /dev/full can be opened, but writes to it fail for lack of space. With method 1 just the
        // three bytes "QIV" are written; so few may wait in a buffer, and the failure then shows
        // only when they are flushed.
        ToolResult full = runTool({"0", compress, "/dev/full", "TGA", "#" + (dir / "a.tga"), "<NOONE>", "#", "0"});
        EXPECT_EQ(full.out, kTitle + options(compress, "/dev/full", "TGA", dir / "a.tga", "<NOONE>", "") +
                                loaded("Image", 512, 512, 1) + converting(512, 512) +
                                "| ERROR: Cannot write file!\n" + kFailed);
        // A tool that wrote a temporary file and renamed it over the result path could, when run
        // as root, turn the device into a regular file.
        EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
    }
}
#endif

}  // namespace

namespace {

// A 1 x 1 BMP whose pixel is red 0x11, green 0x22, blue 0x33.
Bytes bmpPixel() { return bmpFile(infoHeader(1, 1, 24, 0) + Bytes("\x33\x22\x11\x00", 4), 40); }

// BMP stores a pixel as blue, green, red and pads each row to a multiple of 4 bytes. The QIV gets
// red first, so the stored 33 22 11 becomes 11 22 33. TGA bytes, by contrast, pass through in file
// order.
TEST(Qivconv, BmpSources) {
    const Bytes tga1 = tgaFile(2, 24, 1, 1, "\x10\x20\x30");
    // A BMP mask gives its red byte, 0x11, although blue comes first in the file. In the two-row
    // case the stored rows are 01 02 03 and 04 05 06, bottom row first as usual for BMP; the QIV
    // begins with the top row, 06 05 04 ff, and ends with 03 02 01 ff.
    const Case cases[] = {
        {"BMP picture with a TGA mask: red first",
         {{"a.bmp", bmpPixel()}, {"m.tga", tgaFile(3, 8, 1, 1, "\x80")}},
         {"0", "0", "@/out.qiv", "BMP", "#@/a.bmp", "TGA", "#@/m.tga", "0"},
         options("0", "@/out.qiv", "BMP", "@/a.bmp", "TGA", "@/m.tga") + loaded("Image", 1, 1, 3) +
             loaded("Mask", 1, 1, 1) + converting(1, 1) + kDone,
         "out.qiv", true, qivFile(1, 1, "\x11\x22\x33\x80")},
        {"BMP mask gives its red byte",
         {{"a.tga", tga1}, {"m.bmp", bmpPixel()}},
         {"0", "0", "@/out.qiv", "TGA", "#@/a.tga", "BMP", "#@/m.bmp", "0"},
         options("0", "@/out.qiv", "TGA", "@/a.tga", "BMP", "@/m.bmp") + loaded("Image", 1, 1, 3) +
             loaded("Mask", 1, 1, 3) + converting(1, 1) + kDone,
         "out.qiv", true, qivFile(1, 1, "\x10\x20\x30\x11")},
        {"BMP picture of two rows: the top row first in the file",
         {{"a.bmp", bmpFile(infoHeader(1, 2, 24, 0) + Bytes("\x01\x02\x03\x00\x04\x05\x06\x00", 8), 40)}},
         {"0", "0", "@/out.qiv", "BMP", "#@/a.bmp", "<NOONE>", "#", "0"},
         options("0", "@/out.qiv", "BMP", "@/a.bmp", "<NOONE>", "") + loaded("Image", 1, 2, 3) +
             converting(1, 2) + kDone,
         "out.qiv", true, qivFile(1, 2, "\x06\x05\x04\xff\x03\x02\x01\xff")},
        {"missing BMP",
         {},
         {"0", "0", "@/out.qiv", "BMP", "#@/a.bmp", "<NOONE>", "#", "0"},
         options("0", "@/out.qiv", "BMP", "@/a.bmp", "<NOONE>", "") + notLoaded("Image") + kFailed, "out.qiv",
         false, ""},
    };
    for (const Case& c : cases) runCase(c);
}

// A source or a result that fails is named on standard error with the
// reason, "qivconv: <path>: <reason>", after the report's lines so far and
// (for a BMP) after the reader's own message; standard output stays as it
// always was.
TEST(Qivconv, FailuresAreNamedWithTheirReason) {
    ScratchDir dir;
    // The first four bytes of a DIB header hold its size. With the 120 zeros after them they make
    // up the 124 bytes that the expected reason names.
    writeFile(dir / "v5.bmp", bmpFile(le32(124) + Bytes(120, '\0') + "bits", 124));
    writeFile(dir / "empty.bmp", "");
    // 4 x 4 pixels of 24 bits need 48 bytes; five are present.
    writeFile(dir / "cut.bmp", bmpFile(infoHeader(4, 4, 24, 0) + "short", 40));
    writeFile(dir / "rle.tga", tgaFile(10, 24, 2, 2, runLengthPixels(Bytes(12, 'r'), 3)));
    writeFile(dir / "map.tga", tgaFile(1, 8, 2, 2, Bytes(4, 'm')));
    // 2 x 2 pixels of 3 bytes are 12 bytes, but after the 18-byte TGA header come just five, hence
    // the 23 bytes in the expected reason.
    writeFile(dir / "cut.tga", tgaFile(2, 24, 2, 2, "short"));
    writeFile(dir / "a.tga", tgaFile(2, 24, 1, 1, "\x10\x20\x30"));
    // For a BMP the reader's message and the reason are separate texts. An empty file yields both,
    // a missing one the reason alone, and the TGA rows have no reader's message.
    const struct {
        const char* type;
        const char* file;
        std::string message;  // the BMP reader's own, or "" for none
        std::string reason;
    } cases[] = {
        {"BMP", "v5.bmp", "Unknown DIB file format.",
         "Unknown DIB file format: a DIB header of 124 bytes; only 12 and 40 are read by qivconv (save it as a BMP with a "
         "40-byte header, or convert it with qivtool)"},
        {"BMP", "empty.bmp", "Failed to open DIB file " + (dir / "empty.bmp") + ".", "cannot be read: is empty"},
        {"BMP", "cut.bmp", "Image file conversion error.",
         "Image file conversion error: shorter than the pixels its header announces"},
        {"BMP", "none.bmp", "", "cannot be read: No such file or directory"},
        {"TGA", "none.tga", "", "cannot be read: No such file or directory"},
        {"TGA", "rle.tga", "",
         "a run-length TGA (image type 10), which qivconv does not read: save it uncompressed, or convert it with qivtool"},
        {"TGA", "map.tga", "",
         "a colour-mapped TGA (image type 1), which is not read: save it as true-colour (24 or 32 bits) or grey (8 bits)"},
        {"TGA", "cut.tga", "", "shorter than its header announces: 12 bytes of pixels from byte 18, in a file of 23 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ToolResult r = runTool({"0", "0", dir / "out.qiv", c.type, "#" + (dir / c.file), "<NOONE>", "#", "0"});
        // Standard output is the same for every row apart from the type and the path: the cause is
        // visible on standard error alone.
        EXPECT_EQ(r.out, consoleText(kTitle + options("0", dir / "out.qiv", c.type, dir / c.file, "<NOONE>", "") +
                                     notLoaded("Image") + kFailed));
        const std::string line = "qivconv: " + (dir / c.file) + ": " + c.reason + "\n";
#ifdef _WIN32
        // Standard error is text there; the system's own words are its own.
        const bool systemWords = c.reason.find("No such file") != std::string::npos;
        // For a missing file the comparison stops before the system's wording; the other reasons
        // are compared in full.
        const std::string shown = systemWords ? "qivconv: " + (dir / c.file) + ": cannot be read: " : consoleText(line);
        EXPECT_NE(r.err.find(shown), std::string::npos) << r.err;
#else
        // Compared whole, so an extra line on standard error fails the test, as does the reader's
        // message coming after the reason.
        EXPECT_EQ(r.err, (c.message.empty() ? "" : "Error: " + c.message + "\n") + line);
#endif
    }

    // A picture and a mask of two sizes: the sizes are the reason.
    writeFile(dir / "tall.tga", tgaFile(3, 8, 1, 2, "\x01\x02"));
    ToolResult sizes = runTool({"0", "0", dir / "out.qiv", "TGA", "#" + (dir / "a.tga"), "TGA", "#" + (dir / "tall.tga"), "0"});
    // One line names both files and gives the mask's size before the picture's. Both sources
    // loaded; their sizes alone prevent the conversion.
    EXPECT_EQ(sizes.err, consoleText("qivconv: " + (dir / "a.tga") + ": its mask " + (dir / "tall.tga") +
                                     " is 1 x 2, the picture 1 x 1\n"));

#ifndef _WIN32
    // A result that cannot be made names the result and the system's reason.
    ToolResult folder = runTool({"0", "0", dir / "no/such/out.qiv", "TGA", "#" + (dir / "a.tga"), "<NOONE>", "#", "0"});
    // The missing part is the folder no/such, so the reason speaks of the result's folder while
    // the path shown is still that of the result.
    EXPECT_EQ(folder.err, "qivconv: " + (dir / "no/such/out.qiv") + ": its folder cannot be opened: No such file or directory\n");
    ToolResult full = runTool({"0", "0", "/dev/full", "TGA", "#" + (dir / "a.tga"), "<NOONE>", "#", "0"});
    EXPECT_EQ(full.err, "qivconv: /dev/full: No space left on device\n");

    // In one stream, the lines come in order: the report's, the reader's
    // message, then the reason.
    ToolResult both = runTool({"0", "0", dir / "out.qiv", "BMP", "#" + (dir / "v5.bmp"), "<NOONE>", "#", "0"}, "", "", true);
    // The last argument of this run joins standard error to standard output. notLoaded() cannot be
    // used here, because the reader's message falls between its two lines. The order holds only if
    // the report is flushed before anything goes to standard error. cases[0] is the v5.bmp row, so
    // that row has to stay first in the table.
    EXPECT_EQ(both.out, kTitle + options("0", dir / "out.qiv", "BMP", dir / "v5.bmp", "<NOONE>", "") +
                            "| Image: Available format\nError: Unknown DIB file format.\n| Image: File does not loaded!\n" +
                            "qivconv: " + (dir / "v5.bmp") + ": " + cases[0].reason + "\n" + kFailed);
#endif
}

}  // namespace

#ifndef _WIN32
namespace {

TEST(Qivconv, HostileInputsEndWithAMessageInBoundedMemoryAndTime) {
    ScratchDir dir;
    // Opening a pipe for reading normally waits until someone writes to it, and nobody does here.
    // The tool must therefore recognise it before a blocking open.
    ASSERT_EQ(std::system(("mkfifo '" + (dir / "pipe") + "'").c_str()), 0);
    std::filesystem::create_directory(dir.path / "folder");
    // 65535 * 65535 * 4 = 17179344900 bytes, more than 32 bits can hold, so the exact number in
    // the expected reason also checks the width of the arithmetic.
    writeFile(dir / "huge.tga", tgaFile(2, 32, 65535, 65535, "short"));
    // A row of 0x7FFFFFFF pixels of 3 bytes takes 6442450941 bytes before padding, beyond 32 bits
    // even for a single row.
    writeFile(dir / "wide.bmp", bmpFile(infoHeader(0x7FFFFFFF, 2, 24, 0) + Bytes(16, 'b'), 40));
    // A negative height means that the top row is stored first. Its magnitude counts as the number
    // of rows, which at 4 bytes each comes to 8589934588 bytes.
    writeFile(dir / "tall.bmp", bmpFile(infoHeader(1, -0x7FFFFFFF, 24, 0) + Bytes(16, 'b'), 40));
    // 8-bit pixels can address 256 colours at most. The announced 70000 must be refused before
    // room is made for them or entries are read.
    writeFile(dir / "colours.bmp", bmpFile(infoHeader(1, 1, 8, 0, 0, 70000) + Bytes(8, 'c'), 40));
    // The file header is built separately here so that it can claim pixels at 0x7FFFFFFF, far past
    // the end of a file of a few dozen bytes.
    writeFile(dir / "offset.bmp", bmpFileHeader(60, 0x7FFFFFFF) + infoHeader(1, 1, 24, 0) + Bytes(4, 'o'));
    const struct {
        const char* type;
        const char* file;
        const char* message;  // the BMP reader's own on standard error, or "" for none
        const char* reason;
    } cases[] = {
        {"TGA", "pipe", "", "cannot be read: is not a regular file"},
        {"BMP", "pipe", "", "cannot be read: is not a regular file"},
        {"TGA", "folder", "", "cannot be read: is a folder"},
        {"BMP", "folder", "", "cannot be read: is a folder"},
        {"TGA", "/dev/zero", "", "cannot be read: is not a regular file"},
        {"TGA", "huge.tga", "", "shorter than its header announces: 17179344900 bytes of pixels from byte 18, in a file of 23 bytes"},
        {"BMP", "wide.bmp", "Image file conversion error.", "Image file conversion error: shorter than the pixels its header announces"},
        {"BMP", "tall.bmp", "Image file conversion error.", "Image file conversion error: shorter than the pixels its header announces"},
        {"BMP", "colours.bmp", "Image file conversion error.", "Image file conversion error: a colour table of 70000 entries"},
        {"BMP", "offset.bmp", "Image file conversion error.", "Image file conversion error: its pixels would begin past its end"},
    };
#ifdef QIVCONV_SANITIZED
    // The sanitizers reserve terabytes of address space: no limit on it.
    const std::string memoryLimit;
#else
    // Counted in KiB. An allocation sized from a forged header would fail under it and change the
    // expected output.
    const std::string memoryLimit = "ulimit -v 1048576;";
#endif
    for (const auto& c : cases) {
        // Device paths are used as they stand; the other names lie in the scratch folder.
        const std::string path = c.file[0] == '/' ? std::string(c.file) : dir / c.file;
        if (memoryLimit.empty() && std::string(c.message) == "Out of memory.") continue;
        // 1 GiB of address space and 10 seconds: far more than any of these needs.
        ToolResult r = runTool({"0", "0", dir / "out.qiv", c.type, "#" + path, "<NOONE>", "#", "0"},
                               memoryLimit + " ulimit -t 10;", "timeout 10");
        // Also catches a run that hangs: timeout reports 124 when it ends a command. The CPU limit
        // alone would not stop a tool waiting on the pipe, since waiting uses no CPU time.
        EXPECT_EQ(r.status, 1) << c.file;
        EXPECT_EQ(r.out, kTitle + options("0", dir / "out.qiv", c.type, path, "<NOONE>", "") + notLoaded("Image") +
                             kFailed)
            << c.file;
        EXPECT_EQ(r.err, (*c.message ? "Error: " + std::string(c.message) + "\n" : "") + "qivconv: " + path + ": " +
                             c.reason + "\n")
            << c.file;
        EXPECT_FALSE(std::filesystem::exists(dir.path / "out.qiv"));
    }

    // A run-length picture announces its size without carrying it: this one
    // is 243 MB of pixels from 60 bytes, more than the run may hold. It is
    // decoded a row at a time, and converted.
    writeFile(dir / "big-rle.bmp",
              bmpFile(infoHeader(9000, 9000, 8, 1, 6, 2) + Bytes("\x10\x20\x30\0", 4) + Bytes(4, '\0') +
                          Bytes("\2\0\0\0\0\1", 6), 48));
    // 131072 KiB is 128 MiB, less than the 243 MB of decoded pixels and less than the 324 MB
    // result, so neither can be held in memory whole. With the sanitizers only the time limits
    // remain.
    ToolResult big = runTool({"0", "0", dir / "out.qiv", "BMP", "#" + (dir / "big-rle.bmp"), "<NOONE>", "#", "0"},
                             memoryLimit.empty() ? "ulimit -t 20;" : "ulimit -v 131072; ulimit -t 20;", "timeout 20");
    EXPECT_NE(big.out.find(" DONE: Convert Successful!"), std::string::npos) << big.out << big.err;
    // 16 bytes of header and 324000000 of pixels, a sum that still fits an unsigned 32-bit number.
    EXPECT_EQ(std::filesystem::file_size(dir.path / "out.qiv"), 16u + 9000u * 9000u * 4u);
    // The top row comes first; the bottom row, drawn by the stream, last.
    const Bytes result = readFile(dir.path / "out.qiv");
    // Offset 16 is the first pixel after the header. The stream draws nothing in the top row, and
    // undrawn pixels come out black and opaque.
    EXPECT_EQ(result.substr(16, 4), Bytes("\0\0\0\xff", 4));
    // The last row starts 9000 * 4 = 36000 bytes before the end. The stream's first pair, 2 and 0,
    // draws two pixels of colour 0, stored as blue 10, green 20, red 30, hence 30 20 10 ff twice.
    EXPECT_EQ(result.substr(result.size() - 9000 * 4, 8), "\x30\x20\x10\xff\x30\x20\x10\xff");
    // 8998 pixels before the end is the third pixel of the bottom row, just after the two drawn
    // ones. It must be black, so the run did not spill over.
    EXPECT_EQ(result.substr(result.size() - 8998 * 4, 4), Bytes("\0\0\0\xff", 4));
}

}  // namespace
#endif
