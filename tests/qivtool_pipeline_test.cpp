// qivtool as a pipeline meets it: every path given or found accounted for,
// one answer to what a file is, incremental and listed runs, and reports a
// script can trust.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#endif

#include "convert/picture_kinds.h"
#include "fixtures.h"
#include "tool_runner.h"

namespace fs = std::filesystem;

namespace {

// The three bytes differ from one another, so a result with its colour bytes in another order
// fails the comparison. From a TGA they come out as stored, 10 20 30, and kQivOpaque and
// kQivMasked both begin with them.
const Bytes kPicture = tgaFile(2, 24, 1, 1, "\x10\x20\x30");
// The grey value 0x80 is neither 0 nor 0xff, so the fourth byte of a result tells whether this
// mask was used: 0x80 with it, as in kQivMasked, and 0xff without one, as in kQivOpaque.
const Bytes kMask = tgaFile(3, 8, 1, 1, "\x80");
// A 1 x 1 grey PNG of 0x80, and the start of one cut short.
const Bytes kPng = Bytes(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x00\x00"
    "\x00\x00\x3a\x7e\x9b\x55\x00\x00\x00\x0a\x49\x44\x41\x54\x78\x9c\x63\x68\x00\x00\x00\x82\x00\x81\x77\xcd"
    "\x72\xb6\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    67);
// Sixteen bytes are the eight-byte PNG signature and then the length and type of the first chunk,
// with none of its data. The signature is whole, so the failure expected of this file is about the
// header chunk and not about the signature. It is built from kPng, so it has to be defined after
// it in this file.
const Bytes kPngCut = kPng.substr(0, 16);
// These two are the whole expected file for the one-pixel picture, compared byte for byte. A case
// that expects kQivOpaque thereby also checks that no mask was picked up, and one that expects
// kQivMasked that the pair was found.
const Bytes kQivOpaque = qivFile(1, 1, "\x10\x20\x30\xff");
const Bytes kQivMasked = qivFile(1, 1, "\x10\x20\x30\x80");


// Each path a run is given or finds gets its own line with a reason, and
// the rest of the run goes on: exit 1 when anything was not converted, 2
// only for a wrong command line. Converted lines on standard output,
// failures on standard error.
TEST(QivtoolPipeline, EveryPathIsAccountedFor) {
    // One run of the tool and what must come of it. The cases below fill the fields by position,
    // so a new field goes at the end or into every initializer. The loop after the table calls
    // `make` on a fresh folder, runs `args`, then checks the status, the lines and the results.
    struct Case {
        const char* name;
        // Fills the scratch folder before the tool starts. It receives the real path, so names
        // inside it are written without the "@" that the texts use.
        std::function<void(const fs::path&)> make;
                std::vector<std::string> args;  // "@" stands for the scratch folder
        int status;
        // Each entry is looked for as a piece of the output, in any order, so a line may be cut
        // where its rest does not matter: "converted @/art/ok.tga" also matches with the arrow and
        // the result after it. Lines that are not listed here are not noticed, apart from the
        // check that "failed" stays out of standard output.
        std::vector<std::string> out;  // lines standard output holds ("@" as above)
        std::vector<std::string> err;
        // The keys are relative to the scratch folder and take no "@". Since empty bytes mean that
        // the file must be absent, a result that exists but is empty cannot be expected here.
        std::map<std::string, Bytes> results;  // results and their bytes; "" for one that must not be there
    };
    // Lays down one good picture for the cases whose point is something else. Its converted line,
    // where a case expects one, shows that a failure beside it did not stop the run. It fits
    // `make` as it stands, and lambdas that add more files call it first.
    const auto art = [](const fs::path& d) {
        fs::create_directories(d / "art");
        writeFile(d / "art" / "ok.tga", kPicture);
    };
    // The cases are independent, as each runs in a folder of its own, so their order carries no
    // meaning. Some lambdas hold `art` by reference, which is why the table has to stay in the
    // same scope as `art`.
    std::vector<Case> cases = {
        {"endings of any case pair a picture with its mask",
         [](const fs::path& d) {
             // The ending is written differently on the picture and on the mask, and neither is
             // plain lower case. The mask must end up in Mixed.qiv as its fourth byte and must not
             // get a result of its own.
             fs::create_directories(d / "art");
             writeFile(d / "art" / "Mixed.Tga", kPicture);
             writeFile(d / "art" / "Mixed_a.tGA", kMask);
         },
         {"convert", "@/art", "--mask-suffix", "_a"}, 0, {"converted @/art/Mixed.Tga -> @/art/Mixed.qiv"}, {},
         {{"art/Mixed.qiv", kQivMasked}, {"art/Mixed_a.qiv", ""}}},
        {"given files: the mask goes with its picture, found beside it in any case",
         [](const fs::path& d) {
             // Both files are named on the command line, so the mask could be taken for a second
             // picture. One converted line and no hero_a.qiv show that it was not.
             writeFile(d / "hero.TGA", kPicture);
             writeFile(d / "hero_a.Tga", kMask);
         },
         {"convert", "@/hero.TGA", "@/hero_a.Tga", "--mask-suffix", "_a"}, 0, {"converted @/hero.TGA -> @/hero.qiv"},
         {}, {{"hero.qiv", kQivMasked}, {"hero_a.qiv", ""}}},
        {"the suffix pairs in any case, in a walk and among files given",
         [](const fs::path& d) {
             // The option says _a while the files say _A. The folder pair is met in a walk. Of the
             // other pair the command names just given_A.TGA, so given.tga has to be found from
             // its mask and is still the one reported as converted.
             fs::create_directories(d / "art");
             writeFile(d / "art" / "case.tga", kPicture);
             writeFile(d / "art" / "case_A.tga", kMask);
             writeFile(d / "given.tga", kPicture);
             writeFile(d / "given_A.TGA", kMask);
         },
         {"convert", "@/art", "@/given_A.TGA", "--mask-suffix", "_a"}, 0,
         {"converted @/art/case.tga -> @/art/case.qiv", "converted @/given.tga -> @/given.qiv"}, {},
         {{"art/case.qiv", kQivMasked}, {"art/case_A.qiv", ""}, {"given.qiv", kQivMasked}}},
        {"two masks for one picture fail it, naming both",
         [&](const fs::path& d) {
             // Neither mask is chosen: two.tga gets no result at all, not an opaque one, and two_a
             // gets none either. ok.tga still converts, and the status is 1 for the one failure.
             art(d);
             writeFile(d / "art" / "two.tga", kPicture);
             writeFile(d / "art" / "two_a.tga", kMask);
             writeFile(d / "art" / "two_a.png", kPng);
         },
         {"convert", "@/art", "--mask-suffix", "_a"}, 1, {"converted @/art/ok.tga"},
         {"failed @/art/two.tga: two masks for @/art/two.tga: @/art/two_a.png and @/art/two_a.tga"},
         {{"art/ok.qiv", kQivOpaque}, {"art/two.qiv", ""}, {"art/two_a.qiv", ""}}},
        {"a mask given finds its picture as the table of kinds ranks endings, in any case",
         [](const fs::path& d) {
             // Two pictures could belong to the mask, and the bytes tell which was taken: hero.TGA
             // gives 10 20 30, while the grey PNG would give 80 80 80. The TGA must win although
             // its ending is in capitals.
             writeFile(d / "hero.png", kPng);
             writeFile(d / "hero.TGA", kPicture);
             writeFile(d / "hero_a.tga", kMask);
         },
         {"convert", "@/hero_a.tga", "--mask-suffix", "_a"}, 0, {"converted @/hero.TGA -> @/hero.qiv"}, {},
         {{"hero.qiv", kQivMasked}}},
        {"a file cut short with a TGA header is judged by its name",
         [](const fs::path& d) {
             // A 4 x 4 picture of 24 bits needs 48 bytes of pixels after the 18-byte header, and
             // these files have ten. The start looks like a TGA, but the content does not bear it
             // out, so the name decides, and the errors expected are those of a BMP and of a PNG.
             const Bytes header = tgaFile(2, 24, 4, 4, Bytes(48, '\x10')).substr(0, 18);
             writeFile(d / "cut.bmp", header + Bytes(10, '\0'));
             writeFile(d / "shot.png", header + Bytes(10, '\0'));
         },
         {"convert", "@/cut.bmp", "@/shot.png"}, 1, {},
         {"failed @/cut.bmp: Unknown DIB file format", "failed @/shot.png: no PNG signature"},
         {{"cut.qiv", ""}, {"shot.qiv", ""}}},
        {"a mask whose picture is missing",
         [&](const fs::path& d) {
             // The mask is not converted as a picture of its own when its picture is absent. The
             // expected line takes the list of endings from pictureEndingsText(), so it follows
             // the table of kinds when that grows.
             art(d);
             writeFile(d / "art" / "sky_a.tga", kMask);
         },
         {"convert", "@/art", "--mask-suffix", "_a"}, 1, {"converted @/art/ok.tga"},
         {"failed @/art/sky_a.tga: a mask (its name ends in _a) whose picture @/art/sky" + pictureEndingsText() + " is missing"},
         {{"art/ok.qiv", kQivOpaque}, {"art/sky_a.qiv", ""}}},
        {"a folder without pictures", [](const fs::path& d) { fs::create_directories(d / "empty"); },
         {"convert", "@/empty"}, 1, {}, {"failed @/empty: no pictures under this folder"}, {}},
        {"a PNG among the arguments",
         [&](const fs::path& d) {
             // The PNG holds one grey sample, 0x80, and the result repeats it for the three
             // colours with an opaque fourth byte: 80 80 80 ff.
             art(d);
             writeFile(d / "art" / "shot.png", kPng);
         },
         {"convert", "@/art/shot.png", "@/art/ok.tga"}, 0, {"converted @/art/ok.tga", "converted @/art/shot.png"}, {},
         {{"art/ok.qiv", kQivOpaque}, {"art/shot.qiv", qivFile(1, 1, "\x80\x80\x80\xff")}}},
        {"a folder of PNGs, one cut short",
         [](const fs::path& d) {
             // The walk has to take up a.PNG despite its capitals. The short file gets a failure
             // line with the reason and leaves no b.qiv behind.
             fs::create_directories(d / "shots");
             writeFile(d / "shots" / "a.PNG", kPng);
             writeFile(d / "shots" / "b.png", kPngCut);
         },
         {"convert", "@/shots"}, 1, {"converted @/shots/a.PNG"},
         {"failed @/shots/b.png: no header chunk (IHDR) after the signature"}, {{"shots/b.qiv", ""}}},
        {"a BMP named .tga is read by its content, and the line says so",
         [](const fs::path& d) { writeFile(d / "x.tga", bmpFile(infoHeader(1, 1, 24, 0) + Bytes("\x10\x20\x30\0", 4), 40)); },
         {"convert", "@/x.tga"}, 0,
         {"converted @/x.tga -> @/x.qiv (1 x 1, 20 bytes; its name says TGA; read as a BMP by its content)"}, {},
         {{"x.qiv", qivFile(1, 1, "\x30\x20\x10\xff")}}},
        {"a file that is no picture, among others",
         [&](const fs::path& d) {
             art(d);
             writeFile(d / "notes", "some words");
         },
         {"convert", "@/notes", "@/art/ok.tga"}, 1, {"converted @/art/ok.tga"},
         {"failed @/notes: not a picture it reads: neither its content nor its name says " + kindNamesText(false)}, {{"art/ok.qiv", kQivOpaque}}},
        {"a list that is not there", art, {"convert", "@missing-list", "@/art/ok.tga"}, 1, {"converted @/art/ok.tga"},
         {"failed @missing-list: no such file (a list of paths is read with --files-from)"}, {}},
        {"names given flat into --out-dir collide; --base keeps them apart",
         [](const fs::path& d) {
             // Without --base both pictures would become flat/x.qiv. The first one given keeps the
             // name and the second fails. The second file has other content, so a result
             // overwritten by it would not equal kQivOpaque.
             fs::create_directories(d / "a");
             fs::create_directories(d / "b");
             writeFile(d / "a" / "x.tga", kPicture);
             writeFile(d / "b" / "x.tga", kMask);
         },
         {"convert", "@/a/x.tga", "@/b/x.tga", "--out-dir", "@/flat"}, 1, {"converted @/a/x.tga -> @/flat/x.qiv"},
         {"failed @/b/x.tga: its result @/flat/x.qiv is also @/a/x.tga's"}, {{"flat/x.qiv", kQivOpaque}}},
        {"the same picture given twice, by two spellings, is one picture",
         [](const fs::path& d) {
             // Unlike the collision in the case before, "a/x.tga" and "a/../a/x.tga" are one file,
             // so sharing a result is no failure: status 0 and one result.
             fs::create_directories(d / "a");
             writeFile(d / "a" / "x.tga", kPicture);
         },
         {"convert", "@/a/x.tga", "@/a/../a/x.tga", "--out-dir", "@/flat"}, 0, {"converted @/a/x.tga -> @/flat/x.qiv"},
         {}, {{"flat/x.qiv", kQivOpaque}}},
        {"-j 0 is refused with a reason", [](const fs::path&) {}, {"convert", "@/none.tga", "-j", "0"}, 2, {},
         {"-j wants a number of threads from 1 to 4096, not 0"}, {}},
        {"--base mirrors given files under --out-dir",
         [](const fs::path& d) {
             // The base is spelled "@/a/..", which is the scratch folder itself. Against it the
             // pictures are a/x.tga, b/x.tga and elsewhere.tga, and the results keep those
             // relative paths under out. Both x.tga can therefore be converted in one run.
             fs::create_directories(d / "a");
             fs::create_directories(d / "b");
             writeFile(d / "a" / "x.tga", kPicture);
             writeFile(d / "b" / "x.tga", kPicture);
             writeFile(d / "elsewhere.tga", kPicture);
         },
         {"convert", "@/a/x.tga", "@/b/x.tga", "@/elsewhere.tga", "--out-dir", "@/out", "--base", "@/a/.."}, 0,
         {"converted @/a/x.tga -> @/out/a/x.qiv", "converted @/b/x.tga -> @/out/b/x.qiv",
          "converted @/elsewhere.tga -> @/out/elsewhere.qiv"},
         {}, {{"out/a/x.qiv", kQivOpaque}, {"out/b/x.qiv", kQivOpaque}}},
        {"a file outside --base", art, {"convert", "@/art/ok.tga", "--out-dir", "@/out", "--base", "@/other"}, 1, {},
         {"failed @/art/ok.tga: not under --base @/other"}, {}},
        {"-o with --out-dir", art, {"convert", "@/art/ok.tga", "-o", "@/r.qiv", "--out-dir", "@/out"}, 2, {},
         {"qivtool convert: -o names one picture's result and --out-dir a folder for results"}, {{"r.qiv", ""}}},
        {"- is not a picture", art, {"convert", "-"}, 2, {}, {"give --files-from -"}, {}},
        {"--base without --out-dir", art, {"convert", "@/art/ok.tga", "--base", "@"}, 2, {}, {"give --out-dir too"}, {}},
#ifdef _WIN32
        {"wildcards in the last component are expanded by the tool, as cmd leaves them",
         [](const fs::path& d) {
             // a*.tga must match a2.TGA too and leave b.tga alone, hence no b.qiv. The second
             // pattern matches nothing and fails with its own line, which makes the status 1.
             fs::create_directories(d / "art");
             writeFile(d / "art" / "a1.tga", kPicture);
             writeFile(d / "art" / "a2.TGA", kPicture);
             writeFile(d / "art" / "b.tga", kPicture);
         },
         {"convert", "@/art/a*.tga", "@/art/zz?.tga"}, 1,
         {"converted @/art/a1.tga -> @/art/a1.qiv", "converted @/art/a2.TGA -> @/art/a2.qiv"},
         {"failed @/art/zz?.tga: no file matches this pattern"},
         {{"art/a1.qiv", kQivOpaque}, {"art/a2.qiv", kQivOpaque}, {"art/b.qiv", ""}}},
        {"names that differ in case alone are one result on Windows: the second picture fails",
         [](const fs::path& d) {
             // out/Hero.qiv and out/hero.qiv are one file there, so the second picture has to fail
             // instead of replacing the first. Its different content would show in the bytes if it
             // did not.
             fs::create_directories(d / "art");
             fs::create_directories(d / "more");
             writeFile(d / "art" / "Hero.tga", kPicture);
             writeFile(d / "more" / "hero.tga", kMask);
         },
         {"convert", "@/art/Hero.tga", "@/more/hero.tga", "--out-dir", "@/out"}, 1,
         {"converted @/art/Hero.tga -> @/out/Hero.qiv"},
         {"failed @/more/hero.tga: its result @/out/hero.qiv is also @/art/Hero.tga's"}, {{"out/Hero.qiv", kQivOpaque}}},
#else
        {"a broken symbolic link",
         [&](const fs::path& d) {
             // The target gone.tga is never created, so the link's name says picture but there is
             // nothing to read. It counts as a failure and is not passed over in silence.
             art(d);
             fs::create_symlink(d / "gone.tga", d / "art" / "link.tga");
         },
         {"convert", "@/art"}, 1, {"converted @/art/ok.tga"}, {"failed @/art/link.tga: a broken symbolic link"}, {}},
        // A link to a folder inside the tree: a line without -L; walked
        // with it, each folder once, so that a loop ends.
        {"a link to a folder is not followed, with its line",
         [&](const fs::path& d) {
             // Status 0 is part of the rule: a link left unfollowed is reported on standard output
             // and is not a failure. The missing art/more/x.qiv shows that the walk did not go
             // through it.
             art(d);
             fs::create_directories(d / "more");
             writeFile(d / "more" / "x.tga", kPicture);
             fs::create_directory_symlink(d / "more", d / "art" / "more");
         },
         {"convert", "@/art"}, 0,
         {"converted @/art/ok.tga", "not followed @/art/more: a symbolic link to a folder (-L follows it)"}, {},
         {{"art/more/x.qiv", ""}}},
        {"info gives a link to a folder its line too",
         [&](const fs::path& d) {
             // The link leads to the folder that holds art, so following it would come back to art
             // again. Here it has to be named and left, with status 0.
             art(d);
             fs::create_directory_symlink(d, d / "art" / "up");
         },
         {"info", "@/art"}, 0, {"@/art/up: not followed: a symbolic link to a folder (-L follows it)"}, {}, {}},
        {"-L walks a linked folder once and ends a loop",
         [&](const fs::path& d) {
             // art/more leads to more, and more/back leads to art again. The walk goes art,
             // art/more, then meets back, whose target it has already walked, and stops there with
             // a line. Results go by the path walked, so x.tga becomes out/more/x.qiv.
             art(d);
             fs::create_directories(d / "more");
             writeFile(d / "more" / "x.tga", kPicture);
             fs::create_directory_symlink(d / "more", d / "art" / "more");
             fs::create_directory_symlink(d / "art", d / "more" / "back");
         },
         {"convert", "@/art", "-L", "--out-dir", "@/out"}, 0,
         {"converted @/art/more/x.tga -> @/out/more/x.qiv", "not followed @/art/more/back: the folder @/art, walked already"},
         {}, {{"out/ok.qiv", kQivOpaque}, {"out/more/x.qiv", kQivOpaque}, {"out/more/back", ""}}},
        {"a result made through a link is kept by a run that does not follow it, even with --prune",
         [&](const fs::path& d) {
             // The first run, with -L, makes out/more/x.qiv. The run under test has no -L, so it
             // does not meet x.tga although the picture is still there, and --prune must not take
             // the result for an orphan. A failed ASSERT in this lambda leaves the lambda alone,
             // and the case still goes on to its run.
             art(d);
             fs::create_directories(d / "more");
             writeFile(d / "more" / "x.tga", kPicture);
             fs::create_directory_symlink(d / "more", d / "art" / "more");
             ASSERT_EQ(runQivtool({"convert", (d / "art").string(), "-L", "--out-dir", (d / "out").string()}).status, 0);
         },
         {"convert", "@/art", "--out-dir", "@/out", "--update", "--prune"}, 0,
         {"stale @/out/more/x.qiv: its picture @/art/more/x.tga is not among the paths given; kept: it was found "
          "through a symbolic link to a folder, which this run did not follow (-L)"},
         {}, {{"out/more/x.qiv", kQivOpaque}}},
        {"a folder that cannot be read",
         [&](const fs::path& d) {
             // The picture has to be written before the rights are taken away, as nothing can be
             // put into the folder afterwards. The loop gives the owner's rights back once the
             // results are checked.
             art(d);
             fs::create_directories(d / "art" / "locked");
             writeFile(d / "art" / "locked" / "in.tga", kPicture);
             fs::permissions(d / "art" / "locked", fs::perms::none);
         },
         {"convert", "@/art"}, 1, {"converted @/art/ok.tga"},
         {"failed @/art/locked: the folder cannot be read: Permission denied"}, {{"art/ok.qiv", kQivOpaque}}},
#endif
    };
    // A case that goes wrong does not stop the others: the checks are EXPECT, and the trace names
    // the case in the message. It also means that the code at the end of the loop body is reached
    // after a failed check.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        c.make(dir.path);
        // "@/" is the scratch folder's path, "@" alone the folder.
        const auto at = [&](std::string text) {
            if (text == "@") return dir.path.string();
            // The path is inserted with forward slashes, to fit the rest of the text, and the last
            // step turns the slashes of the whole text into the platform's own.
            const std::string folder = dir.path.generic_string() + "/";
            // The search goes on behind the inserted path, not inside it, so a scratch path that
            // held "@/" itself would not be expanded again. All places in a text are replaced, as
            // a failure line may name three files. "@missing-list" has no slash after the "@" and
            // stays as it is.
            for (std::size_t p = text.find("@/"); p != std::string::npos; p = text.find("@/", p + folder.size()))
                text.replace(p, 2, folder);
            return fs::path(text).make_preferred().string();
        };
        // Arguments go through the same expansion as the expected lines, so the spellings agree.
        // Options such as "-j" and the lone "-" hold no "@" and pass unchanged.
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(at(a));
        std::string launcher;
#ifndef _WIN32
        // Root reads any folder: the run gives up the right to.
        if (geteuid() == 0) launcher = "setpriv --bounding-set=-dac_override,-dac_read_search";
#endif
        ToolResult r = runQivtool(args, "", launcher);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        const std::string out = withoutCarriageReturns(r.out), err = withoutCarriageReturns(r.err);
        for (const std::string& line : c.out) EXPECT_NE(out.find(at(line)), std::string::npos) << at(line) << "\n" << out;
        for (const std::string& line : c.err) EXPECT_NE(err.find(at(line)), std::string::npos) << at(line) << "\n" << err;
        // This holds for each case, so no file name in the table may contain the word "failed".
        EXPECT_EQ(out.find("failed"), std::string::npos) << "failures go to standard error: " << out;
        for (const auto& [result, bytes] : c.results) {
            if (bytes.empty())
                EXPECT_FALSE(fs::exists(dir.path / result)) << result;
            else
                EXPECT_EQ(readFile(dir.path / result), bytes) << result;
        }
#ifndef _WIN32
        // This has to come after the results are checked and before `dir` goes out of scope, as a
        // folder without rights cannot be listed or emptied by an ordinary user.
        if (fs::exists(dir.path / "art" / "locked")) fs::permissions(dir.path / "art" / "locked", fs::perms::owner_all);
#endif
    }
}

}  // namespace

namespace {

// The path a JSON row names, and whether it was converted.
bool parseRow(const std::string& row, std::string& path, bool& converted) {
    // The row has to begin with the path, spaced exactly like this. Any other line gives false and
    // leaves `path` and `converted` as they were.
    const std::string key = "{\"path\": \"";
    if (row.rfind(key, 0) != 0) return false;
    path.clear();
    // Ends at the first quote that no backslash precedes. A backslash is dropped and the character
    // behind it taken as it is, so a\\b in the row becomes a\b, and \" becomes a quote inside the
    // name.
    for (std::size_t i = key.size(); i < row.size() && row[i] != '"'; ++i) {
        if (row[i] == '\\') ++i;  // the corpora's names hold no other escapes than \\ and \"
        path += row[i];
    }
    // The closing brace is part of the search, so "error" must be the last field of a convert row.
    // Rows from info go through this function for their path, and the caller ignores this value.
    converted = row.find("\"error\": null}") != std::string::npos;
    return true;
}

// `info` and `convert` give one answer for every file of the test corpora:
// info says qivtool reads it exactly when convert converts it.
TEST(QivtoolPipeline, InfoAndConvertAgreeOnTheCorpora) {
    // The paths serve as keys and are compared as text with what the tool prints, so the ".."
    // steps are taken out once, here, before any path is built from the root.
    const fs::path root = (fs::path(QIVCONV_FIXTURES) / ".." / "..").lexically_normal();
    std::vector<std::string> files;
    for (const char* folder : {"tests/fixtures/bmpsuite/g", "tests/fixtures/bmpsuite/q", "tests/fixtures/bmpsuite/b",
                               "tests/fixtures/bmp", "fuzz/corpus/tga", "fuzz/corpus/bmp"})
        for (const auto& entry : fs::directory_iterator(root / folder)) files.push_back(entry.path().string());
    std::string list;
    for (const std::string& f : files) list += f + "\n";
    ScratchDir dir;
    // --base keeps the corpora's folders under the output folder. Without it, files of the same
    // name from two folders would compete for one result, and convert would fail a file that info
    // calls readable.
    const ToolResult converted = runQivtool({"convert", "--files-from", "-", "--json", "--out-dir", dir / "out", "--base",
                                             root.string()},
                                            "", "", list);
    std::map<std::string, bool> byConvert;
    std::istringstream rows(withoutCarriageReturns(converted.out));
    for (std::string row; std::getline(rows, row);) {
        std::string path;
        bool ok = false;
        if (parseRow(row, path, ok)) byConvert[path] = ok;
    }
    // One row for each file, no more and no fewer. It is an ASSERT because the lookups further
    // down use operator[], which would quietly add a missing path as "not converted".
    ASSERT_EQ(byConvert.size(), files.size()) << converted.out << converted.err;
    // info takes its paths as arguments; a Windows command line through
    // cmd holds at most 8191 characters, so they go in groups.
    std::map<std::string, bool> byInfo;
    ToolResult info;
    std::string infoOut, infoJson;
    // The outer loop has no step of its own; the inner one moves `first` on. The length is tested
    // before a path is added, so each group takes at least one and may pass 4000 by its last path.
    // With paths of 60 characters, 63 of them count 3969, a 64th goes in, and the group closes at
    // 4032.
    for (std::size_t first = 0; first < files.size();) {
        std::vector<std::string> args = {"info"};
        for (std::size_t length = 0; first < files.size() && length < 4000; ++first) {
            args.push_back(files[first]);
            length += files[first].size() + 3;
        }
        const ToolResult part = runQivtool(args);
        infoOut += part.out;
        // The highest status stands for all groups: 1 if a group had a file that is not read, and
        // 2 would come through and fail the check at the end. The same arguments are then run
        // again with --json.
        info.status = std::max(info.status, part.status);
        args.push_back("--json");
        infoJson += runQivtool(args).out;
    }
    // The JSON rows say the same: "fine" exactly where convert converts.
    std::istringstream jsonRows(withoutCarriageReturns(infoJson));
    std::map<std::string, bool> byJson;
    for (std::string row; std::getline(jsonRows, row);) {
        std::string path;
        bool ignored = false;
        ASSERT_TRUE(parseRow(row, path, ignored)) << row;
        byJson[path] = row.find("\"fine\": true") != std::string::npos;
    }
    // Comparing the maps checks the paths as well as the answers: a row missing on either side, or
    // a path spelled differently, fails it too. The order in which the folders were listed does
    // not matter.
    EXPECT_EQ(byJson, byConvert);
#ifndef _WIN32
    // Every row parses, with every field of its type.
    writeFile(dir.path / "info.json", infoJson);
    // The script sits between single quotes for the shell, so it cannot use one itself. A field
    // added to the JSON rows must be added to `keys` as well, since the two sets have to be equal.
    // The last assertion allows a reason on a row that is fine, provided qivtool reads the file.
    const std::string check =
        "python3 -c 'import json,sys\n"
        "rows=[json.loads(l) for l in open(sys.argv[1], encoding=\"utf-8\", errors=\"surrogateescape\")]\n"
        "keys={\"path\":str,\"kind\":(str,type(None)),\"width\":(int,type(None)),\"height\":(int,type(None)),"
        "\"depth\":(int,type(None)),\"compression\":(str,type(None)),\"row_order\":(str,type(None)),"
        "\"detail\":(str,type(None)),\"read_by_qivtool\":bool,\"read_by_qivconv\":bool,\"fine\":bool,"
        "\"reason\":(str,type(None)),\"advice\":(str,type(None)),\"note\":(str,type(None))}\n"
        "for r in rows:\n"
        "  assert set(r)==set(keys), r\n"
        "  assert all(isinstance(r[k],t) for k,t in keys.items()), r\n"
        "  assert r[\"fine\"]==(r[\"reason\"] is None or r[\"read_by_qivtool\"]), r\n"
        "' '" + (dir / "info.json") + "'";
    EXPECT_EQ(std::system(check.c_str()), 0) << infoJson.substr(0, 2000);
#endif
    std::istringstream lines(withoutCarriageReturns(infoOut));
    for (std::string line; std::getline(lines, line);) {
        // The colon and space after the path keep a name from matching the line of a longer name
        // that begins with it.
        for (const std::string& f : files) {
            if (line.rfind(f + ": ", 0) != 0) continue;
            // A line can say both, so two tests are needed: "; not read" follows the description
            // of a file that was recognised but is refused, and a file that is no picture has no
            // "read by" at all.
            byInfo[f] = line.find("read by") != std::string::npos && line.find("; not read") == std::string::npos;
        }
    }
    ASSERT_EQ(byInfo.size(), files.size()) << infoOut;
    std::size_t read = 0;
    for (const std::string& f : files) {
        EXPECT_EQ(byInfo[f], byConvert[f]) << f;
        read += byInfo[f];
    }
    // Agreement alone would also hold if both commands refused everything or accepted everything.
    // These bounds make sure that the corpora hold both kinds.
    EXPECT_GT(read, 40u);
    EXPECT_LT(read, files.size());
    EXPECT_EQ(info.status, 1) << "some files are not read";
    EXPECT_EQ(converted.status, 1);
}

// `info` on folders is a lint: it walks them and fails when any file is
// not read.
TEST(QivtoolPipeline, InfoWalksFolders) {
    // The good tree has its picture one level down, with an ending in capitals, beside a result
    // and a text file. The text file must not be mentioned, and it must not turn the status into 1
    // as an unreadable picture would.
    ScratchDir dir;
    fs::create_directories(dir.path / "good" / "sub");
    writeFile(dir.path / "good" / "sub" / "a.TGA", kPicture);
    writeFile(dir.path / "good" / "a.qiv", kQivOpaque);
    writeFile(dir.path / "good" / "notes.txt", "not looked at");
    fs::create_directories(dir.path / "bad");
    // A colour-mapped TGA is recognised and described but not read. It alone makes the status 1,
    // since ok.tga beside it is fine.
    writeFile(dir.path / "bad" / "map.tga", tgaFile(1, 8, 1, 1, "\x01"));
    writeFile(dir.path / "bad" / "ok.tga", kPicture);
    const ToolResult good = runQivtool({"info", dir / "good"});
    EXPECT_EQ(good.status, 0) << good.out;
    EXPECT_NE(withoutCarriageReturns(good.out).find((dir.path / "good" / "sub" / "a.TGA").string() + ": TGA"), std::string::npos)
        << good.out;
    EXPECT_EQ(withoutCarriageReturns(good.out).find("notes.txt"), std::string::npos) << good.out;
    const ToolResult bad = runQivtool({"info", dir / "bad"});
    EXPECT_EQ(bad.status, 1) << bad.out;
    EXPECT_NE(withoutCarriageReturns(bad.out).find((dir.path / "bad" / "map.tga").string() + ": TGA, uncompressed colour-mapped"),
              std::string::npos)
        << bad.out;
    fs::create_directories(dir.path / "empty");
    // An empty folder fails as it does for convert, so a mistyped or emptied path does not pass
    // the lint.
    EXPECT_EQ(runQivtool({"info", dir / "empty"}).status, 1);
#ifdef _WIN32
    // A pattern, as cmd passes it on.
    const ToolResult pattern = runQivtool({"info", (dir.path / "bad" / "o*.tga").string(), (dir.path / "x*").string()});
    EXPECT_EQ(pattern.status, 1);
    EXPECT_NE(withoutCarriageReturns(pattern.out).find((dir.path / "bad" / "ok.tga").string() + ": TGA"), std::string::npos) << pattern.out;
    EXPECT_NE(withoutCarriageReturns(pattern.out).find((dir.path / "x*").string() + ": not read: no file matches this pattern"), std::string::npos)
        << pattern.out;
#endif
}

// info as a CI lint: a file no reader accepts is no picture, whatever its
// name; --problems shows only what is wrong; with --mask-suffix each mask
// is held against its picture.
TEST(QivtoolPipeline, InfoAsALint) {
    ScratchDir dir;
    fs::create_directories(dir.path / "art");
    writeFile(dir.path / "art" / "ok.tga", kPicture);
    // What a large-file store leaves in a checkout where the picture was.
    writeFile(dir.path / "art" / "pointer.tga",
              "version https://git-lfs.github.com/spec/v1\noid sha256:4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393\n"
              "size 12345\n");
    // Two pixels wide on purpose: each file of the pair is readable, and just the comparison of
    // the sizes, 1 x 1 against 2 x 1, finds the fault.
    writeFile(dir.path / "art" / "big.tga", tgaFile(2, 24, 2, 1, "\x10\x20\x30\x10\x20\x30"));
    writeFile(dir.path / "art" / "big_a.tga", kMask);  // 1 x 1 for a 2 x 1 picture
    writeFile(dir.path / "art" / "two.tga", kPicture);
    writeFile(dir.path / "art" / "two_a.tga", kMask);
    // The suffix in capitals still makes this a mask of two.tga, so that picture has two.
    writeFile(dir.path / "art" / "two_A.png", kPng);
    writeFile(dir.path / "art" / "lone_a.tga", kMask);
    writeFile(dir.path / "art" / "fine.tga", kPicture);
    writeFile(dir.path / "art" / "fine_a.tga", kMask);
    const std::string art = (dir.path / "art").string() + (fs::path("/").make_preferred().string());
    const ToolResult all = runQivtool({"info", dir / "art"});
    EXPECT_EQ(all.status, 1);
    const std::string out = withoutCarriageReturns(all.out);
    // A TGA keeps its image type in its third byte. The text begins with "version", whose third
    // letter, r, is 114, and that is the number the message gives.
    EXPECT_NE(out.find(art + "pointer.tga: not read: not a picture it reads: its name says TGA, but its first bytes are "
                             "not a TGA's: image type 114 is none a TGA has\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("big_a.tga: TGA, uncompressed grey (image type 3), 8 bits per pixel, 1 x 1, rows stored bottom "
                       "first; read by qivconv and qivtool\n"),
              std::string::npos)
        << "without a suffix a mask is a picture: " << out;
    const ToolResult problems = runQivtool({"info", dir / "art", "--problems", "--mask-suffix", "_a"});
    EXPECT_EQ(problems.status, 1);
    // The whole output is compared, so the good files must leave no trace and the order counts: by
    // path, with two_A.png before two_a.tga because capitals sort first. The fault is told on the
    // line of the mask, so big.tga and two.tga have no line of their own.
    EXPECT_EQ(withoutCarriageReturns(problems.out),
              art + "big_a.tga: TGA, uncompressed grey (image type 3), 8 bits per pixel, 1 x 1, rows stored bottom first; "
                    "not read: the mask of " + art + "big.tga is 1 x 1, the picture 2 x 1\n" +
              art + "lone_a.tga: TGA, uncompressed grey (image type 3), 8 bits per pixel, 1 x 1, rows stored bottom "
                    "first; not read: a mask (its name ends in _a) whose picture " + art + "lone" + pictureEndingsText() +
                    " is missing\n" +
              art + "pointer.tga: not read: not a picture it reads: its name says TGA, but its first bytes are not a "
                    "TGA's: image type 114 is none a TGA has\n" +
              art + "two_A.png: PNG, grey, 8 bits a sample, 1 x 1; not read: one of 2 masks for " + art + "two.tga\n" +
              art + "two_a.tga: TGA, uncompressed grey (image type 3), 8 bits per pixel, 1 x 1, rows stored bottom "
                    "first; not read: one of 2 masks for " + art + "two.tga\n");
    // Nothing wrong: nothing printed, exit 0.
    fs::remove(dir.path / "art" / "pointer.tga");
    // With these gone, big.tga has no mask, two.tga has one, and the fine pair was right from the
    // start, so nothing is left to report.
    for (const char* name : {"big_a.tga", "two_A.png", "lone_a.tga"}) fs::remove(dir.path / "art" / name);
    const ToolResult clean = runQivtool({"info", dir / "art", "--problems", "--mask-suffix", "_a", "--json"});
    EXPECT_EQ(clean.status, 0) << clean.out;
    EXPECT_EQ(clean.out, "");
}

// Paths from a list on standard input, more than a command line holds.
TEST(QivtoolPipeline, ManyPathsFromStandardInput) {
    ScratchDir dir;
    // A folder name of 150 characters makes each path long: 20000 paths come to more than
    // 3,000,000 bytes, which the ASSERT below confirms before the tool is run.
    const fs::path deep = dir.path / std::string(150, 'd');
    fs::create_directories(deep);
    std::string list;
    for (int i = 0; i < 20000; ++i) {
        const fs::path picture = deep / ("picture-" + std::to_string(i) + ".tga");
        // Pictures exist for 0, 1000 and so on up to 19000, which makes 20. The other 19980 paths
        // lead nowhere.
        if (i % 1000 == 0) writeFile(picture, kPicture);
        // Odd paths end in CR LF and even ones in LF, so one list tests both. The last path,
        // 19999, is odd: if its CR were kept as part of the name, the failure line looked for
        // below would not match.
        list += picture.string() + (i % 2 ? "\r\n" : "\n");
    }
    ASSERT_GT(list.size(), 3000000u);
    // A dry run reads each picture's header: the missing ones fail there too.
    ToolResult r = runQivtool({"convert", "--files-from", "-", "--dry-run"}, "", "", list);
    EXPECT_EQ(r.status, 1) << r.err.substr(0, 500);
    std::size_t lines = 0;
    for (std::size_t at = r.out.find("would convert "); at != std::string::npos; at = r.out.find("would convert ", at + 1))
        ++lines;
    EXPECT_EQ(lines, 20u);
    EXPECT_NE(withoutCarriageReturns(r.out).find("would convert " + (deep / "picture-19000.tga").string() + " -> " +
                                    (deep / "picture-19000.qiv").string() + "\n"),
              std::string::npos);
    EXPECT_NE(withoutCarriageReturns(r.err).find("failed " + (deep / "picture-19999.tga").string() + ": cannot be read"),
              std::string::npos)
        << "the last path whole, its line end not part of it";
    // Converted for real, the missing ones fail each with its line.
    r = runQivtool({"convert", "--files-from", "-", "--quiet"}, "", "", list);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readFile(deep / "picture-19000.qiv"), kQivOpaque);
    std::size_t failures = 0;
    for (std::size_t at = r.err.find("failed "); at != std::string::npos; at = r.err.find("failed ", at + 1)) ++failures;
    // --quiet must not hide failures: each of the 19980 missing files still has its line on
    // standard error. The count is of the text "failed ", so other messages there must not contain
    // it.
    EXPECT_EQ(failures, 20000u - 20u);
}

#ifndef _WIN32
// The summary's seconds are the run's whole time, the reading of its list
// included: here a list that takes a second to come.
TEST(QivtoolPipeline, TheSummaryTimesTheWholeRun) {
    ScratchDir dir;
    writeFile(dir.path / "a.tga", kPicture);
    const fs::path list = dir.path / "list";
    // The pipe must exist before either side opens it. Opening it to read waits until the writer
    // opens it, and so the tool is held up while it fetches its list.
    ASSERT_EQ(mkfifo(list.c_str(), 0600), 0);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        writeFile(list, (dir.path / "a.tga").string() + "\n");
    });
    const ToolResult r = runQivtool({"convert", "--files-from", list.string(), "--json"});
    // Joined before the checks, because a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the program.
    writer.join();
    EXPECT_EQ(r.status, 0) << r.err;
    const std::size_t at = r.err.find("\"seconds\": ");
    ASSERT_NE(at, std::string::npos) << r.err;
    // The 11 is the length of the text searched for, quotes, colon and space included, so the
    // number starts there. The writer sleeps 1.2 seconds and 1.0 is asked for, which leaves room
    // for the time the tool takes to start after the thread does.
    EXPECT_GE(std::stod(r.err.substr(at + 11)), 1.0) << r.err;
}
#endif

#ifndef _WIN32
// Names are data: NUL-separated lists carry any name, and a line shows
// control characters escaped; a report that cannot be written fails the run.
TEST(QivtoolPipeline, NamesAndReportsAScriptCanTrust) {
    ScratchDir dir;
    const std::string odd = "two\nlines \x1b[31mred.tga";
    writeFile(dir.path / odd, kPicture);
    writeFile(dir.path / "plain.tga", kPicture);
    // Each path ends in a NUL, the last one included. The char is added to a std::string, so the
    // NUL becomes part of the content instead of ending it.
    writeFile(dir.path / "list", (dir / odd) + '\0' + (dir / "plain.tga") + '\0');
    ToolResult r = runQivtool({"convert", "--files-from", dir / "list", "-0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir.path / "two\nlines \x1b[31mred.qiv"), kQivOpaque);
    EXPECT_NE(r.out.find("converted " + (dir / "two\\u000alines \\u001b[31mred.tga")), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    // The one line feed in the list is inside the odd name, so reading by lines cuts it into "two"
    // and a rest that runs on through the NULs. Neither is a file.
    EXPECT_EQ(runQivtool({"convert", "--files-from", dir / "list"}).status, 1) << "without -0, the lines are the paths";
    EXPECT_EQ(runQivtool({"convert", dir / "plain.tga", "-0"}).status, 2) << "-0 without a list";

    // The shell receives the tool as $0 and its arguments as $@, and exec puts the tool in its
    // place, so the status is the tool's own. Writes to /dev/full fail as on a full disk, while
    // standard error stays readable.
    const std::string toFull = "sh -c 'exec \"$0\" \"$@\" >/dev/full'";
    for (const char* json : {"", "--json"}) {
        SCOPED_TRACE(json);
        std::vector<std::string> args = {"convert", dir / "plain.tga", "-o", dir / "full.qiv"};
        if (*json) args.push_back(json);
        r = runQivtool(args, "", toFull);
        // The picture itself can be converted, so the 1 comes from the report alone: a script that
        // reads the output must not take a cut one for a complete one.
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("standard output could not be written"), std::string::npos) << r.err;
    }
    EXPECT_EQ(runQivtool({"info", dir / "plain.tga"}, "", toFull).status, 1);
}
#endif

}  // namespace
