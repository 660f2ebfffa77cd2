// qivtool end to end: conversions with reasons and exit statuses, many
// pictures at once, info, export; and the same bytes as qivconv.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <map>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/escaped_text.h"
#include "convert/picture_kinds.h"
#include "fixtures.h"
#include "tool_runner.h"

#include "png_decoding.h"

namespace fs = std::filesystem;

namespace {

const Bytes kPixel = "\x10\x20\x30";
const Bytes kPicture = tgaFile(2, 24, 1, 1, kPixel);
const Bytes kMask = tgaFile(3, 8, 1, 1, "\x80");

// A TGA stored top row first.
Bytes topFirst(Bytes tga) {
    tga[17] = static_cast<char>(tga[17] | 0x20);
    return tga;
}

// Exit statuses and reasons for one picture.
TEST(Qivtool, OnePictureStatusesAndReasons) {
    ScratchDir dir;
    writeFile(dir.path / "a.tga", kPicture);
    writeFile(dir.path / "m.tga", kMask);
    writeFile(dir.path / "rle.tga", tgaFile(10, 24, 1, 1, runLengthPixels(kPixel, 3)));
    writeFile(dir.path / "map.tga", tgaFile(1, 8, 1, 1, "\x01"));
    writeFile(dir.path / "big_mask.tga", tgaFile(3, 8, 2, 1, "\x80\x80"));
    writeFile(dir.path / "noname", kPicture);
    writeFile(dir.path / "junk", "neither");
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out;  // a line standard output holds
        std::string err;  // a line standard error holds
    } cases[] = {
        {"converted, result beside the picture", {"convert", dir / "a.tga"}, 0,
         "converted " + (dir / "a.tga") + " -> " + (dir / "a.qiv") + " (1 x 1, 20 bytes)", ""},
        {"with a mask, into a folder that is made", {"convert", dir / "a.tga", "--mask", dir / "m.tga", "-o", dir / "new/sub/r.qiv"}, 0,
         "converted", ""},
        {"run-length TGA", {"convert", dir / "rle.tga", "-o", dir / "rle.qiv"}, 0, "converted", ""},
        {"type from the content", {"convert", dir / "noname", "-o", dir / "noname.qiv"}, 0, "converted", ""},
        {"colour-mapped TGA without a map", {"convert", dir / "map.tga"}, 1, "",
         "failed " + (dir / "map.tga") + ": a colour-mapped TGA (image type 1) without a colour map"},
        {"missing picture", {"convert", dir / "none.tga"}, 1, "", "failed " + (dir / "none.tga") + ": cannot be read: "},
        {"mask of another size", {"convert", dir / "a.tga", "--mask", dir / "big_mask.tga"}, 1, "",
         "failed " + (dir / "a.tga") + ": its mask " + (dir / "big_mask.tga") + " is 2 x 1, the picture 1 x 1"},
        {"result that is the picture", {"convert", dir / "a.tga", "-o", dir / "a.tga"}, 1, "",
         "failed " + (dir / "a.tga") + ": " + (dir / "a.tga") + ": is a file this run reads, or where its report goes"},
        {"kind that cannot be told", {"convert", dir / "junk"}, 1, "",
         "failed " + (dir / "junk") + ": not a picture it reads: neither its content nor its name says " + kindNamesText(false)},
        {"no picture", {"convert"}, 2, "", "no picture given"},
        {"unknown option", {"convert", dir / "a.tga", "--colour"}, 2, "", "--colour"},
        {"-o for two pictures", {"convert", dir / "a.tga", dir / "m.tga", "-o", dir / "x.qiv"}, 2, "", "one picture"},
        {"no command", {}, 2, "", ""},
        {"help", {"--help"}, 0, "convert", ""},
        {"version", {"--version"}, 0, "qivtool 1.0.0", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToolResult r = runQivtool(c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(withoutCarriageReturns(r.out).find(c.out), std::string::npos) << r.out;
        EXPECT_NE(withoutCarriageReturns(r.err).find(c.err), std::string::npos) << r.err;
    }
    EXPECT_EQ(readFile(dir.path / "a.tga"), kPicture);
    EXPECT_EQ(readFile(dir.path / "a.qiv"), qivFile(1, 1, "\x10\x20\x30\xff"));
    EXPECT_EQ(readFile(dir.path / "new/sub/r.qiv"), qivFile(1, 1, "\x10\x20\x30\x80"));
    EXPECT_EQ(readFile(dir.path / "rle.qiv"), qivFile(1, 1, "\x10\x20\x30\xff"));
}

// Many pictures: folders walked and mirrored, masks by suffix, names with
// spaces and letters beyond ASCII, a failure among them; JSON lines.
TEST(Qivtool, ManyPicturesWithMasksAndFolders) {
    ScratchDir dir;
    const std::string accented = "h\xc3\xa9ros";
    fs::create_directories(dir.path / "art" / "sub dir");
    writeFile(dir.path / "art" / "sub dir" / (accented + ".tga"), kPicture);
    writeFile(dir.path / "art" / "sub dir" / (accented + "_a.tga"), kMask);
    writeFile(dir.path / "art" / "sky.TGA", tgaFile(2, 32, 1, 1, "\x01\x02\x03\x04"));
    writeFile(dir.path / "art" / "bad.tga", "bad");
    writeFile(dir.path / "art" / "notes.txt", "not a picture");
    writeFile(dir.path / "lone.tga", kPicture);
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "lines");
        const std::string out = dir / (json ? "out-json" : "out");
        std::vector<std::string> args = {"convert", dir / "art", dir / "lone.tga", "--out-dir", out, "--mask-suffix", "_a", "-j", "2"};
        if (json) args.push_back("--json");
        ToolResult r = runQivtool(args);
        EXPECT_EQ(r.status, 1) << "one picture failed";
        EXPECT_EQ(readFile(fs::path(out) / "sub dir" / (accented + ".qiv")), qivFile(1, 1, "\x10\x20\x30\x80"));
        EXPECT_EQ(readFile(fs::path(out) / "sky.qiv"), qivFile(1, 1, "\x01\x02\x03\x04"));
        EXPECT_EQ(readFile(fs::path(out) / "lone.qiv"), qivFile(1, 1, "\x10\x20\x30\xff"));
        EXPECT_FALSE(fs::exists(fs::path(out) / "sub dir" / (accented + "_a.qiv"))) << "a mask is not a picture";
        EXPECT_FALSE(fs::exists(fs::path(out) / "bad.qiv"));
        std::size_t files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(out))
            files += entry.is_regular_file() && entry.path().filename() != kRecordFile;
        EXPECT_EQ(files, 3u);
        // The record names results in UTF-8 (the test's names reach Windows through its code page).
        const std::u8string name = (fs::path("sub dir") / (accented + ".qiv")).generic_u8string();
        EXPECT_EQ(recordedResults(out), (std::set<std::string>{std::string(name.begin(), name.end()), "sky.qiv", "lone.qiv"}));
        EXPECT_EQ(r.err.find("\x1b[K"), std::string::npos) << "no progress line where standard error is no terminal";
        const std::string text = withoutCarriageReturns(r.err);
        if (json) {
            // The summary is the last line of standard error, one object.
            EXPECT_NE(text.find("{\"summary\": {\"pictures\": 4, \"converted\": 3, \"up_to_date\": 0, \"would_convert\": 0, "
                                "\"failed\": 1, \"interrupted\": 0, \"not_started\": 0, "),
                      std::string::npos)
                << text;
            EXPECT_EQ(text.back(), '\n');
            EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line: " << text;
        } else {
            EXPECT_NE(text.find("qivtool: converted 3 of 4 pictures, 1 failed"), std::string::npos) << text;
        }
        const std::string why = "shorter than the 18-byte TGA header";
        EXPECT_NE(json ? r.out.find("\"error\": \"" + why + "\"}")
                       : text.find("failed " + (dir.path / "art" / "bad.tga").string() + ": " + why),
                  std::string::npos)
            << r.out << text;
#ifndef _WIN32
        if (json) {
            // Every line parses, names and all, and says what happened.
            const std::string lines = dir / "lines.json";
            writeFile(lines, r.out);
            writeFile(dir / "summary.json", r.err);
            const std::string check =
                "python3 -c 'import json,sys\n"
                "rows=[json.loads(l) for l in open(sys.argv[1], encoding=\"utf-8\")]\n"
                "assert len(rows)==4, rows\n"
                "summary=json.loads(open(sys.argv[2], encoding=\"utf-8\").read())[\"summary\"]\n"
                "assert summary[\"seconds\"]>=0 and summary[\"bytes\"]==60 and summary[\"stopped\"] is False, summary\n"
                "bad=[r for r in rows if r[\"error\"]]\n"
                "assert len(bad)==1 and bad[0][\"path\"].endswith(\"bad.tga\"), bad\n"
                "ok=[r for r in rows if not r[\"error\"]]\n"
                "assert all(r[\"width\"]==1 and r[\"height\"]==1 and r[\"bytes\"]==20 and r[\"format\"]==\"TGA\" for r in ok), ok\n"
                "assert any(r[\"mask\"] and r[\"mask\"].endswith(\"_a.tga\") for r in ok), ok\n"
                "' '" + lines + "' '" + (dir / "summary.json") + "'";
            EXPECT_EQ(std::system(check.c_str()), 0) << r.out;
        }
#endif
    }
}

#ifndef _WIN32
// What a run shows on a terminal (standard output and error both on it).
// What qivtool shows on a terminal; `streams` says which streams go there
// (with TERMINAL standing for it), by default both.
std::string onATerminal(const std::string& arguments, const std::string& streams = ">TERMINAL 2>&1",
                        const std::string& environment = "TERM=xterm") {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "no terminal";
    const std::string terminal = ptsname(master);
    std::string redirections = streams;
    redirections.replace(redirections.find("TERMINAL"), 8, "'" + terminal + "'");
    const std::string command = environment + " '" + qivtoolPath() + "' " + arguments + " " + redirections;
    std::system(command.c_str());
    fcntl(master, F_SETFL, O_NONBLOCK);
    std::string shown;
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) shown.append(buffer, static_cast<std::size_t>(n));
    close(master);
    return shown;
}

// On a terminal, a progress line on standard error: done/total, percent,
// the current file and the speed, then the time left once a few results
// give a pace. A result line erases it and draws it again below, so that
// it is always there; at the end it stays, with its line ended.
TEST(Qivtool, ProgressLineOnATerminal) {
    ScratchDir dir;
    for (int i = 0; i < 5; ++i) writeFile(dir.path / ("p" + std::to_string(i) + ".tga"), kPicture);
    const std::string shown =
        onATerminal("convert '" + dir.path.string() + "' --out-dir '" + (dir / "out") + "' -j 1");
    std::size_t lines = 0;
    for (std::size_t at = shown.find("converted "); at != std::string::npos; at = shown.find("converted ", at + 1)) {
        if (shown.compare(at, 12, "converted 5 ") == 0) break;  // the summary
        const std::size_t end = shown.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(shown.substr(end + 1, 4), "\r\x1b[K") << "no progress line after " << shown.substr(at, end - at);
        ++lines;
        // Drawn again below a line, the count is the lines out.
        EXPECT_EQ(shown.substr(end + 5, 4), std::to_string(lines) + "/5 ") << shown;
    }
    EXPECT_EQ(lines, 5u) << shown;
    EXPECT_EQ(shown.find("1/5 ") < shown.size() ? shown.substr(shown.find("1/5 "), 60).find("left") : 0,
              std::string::npos)
        << "an estimate after one result: " << shown;
    const std::size_t last = shown.rfind("\r\x1b[K5/5 100% ");
    ASSERT_NE(last, std::string::npos) << shown;
    EXPECT_NE(shown.find("p4.tga", last), std::string::npos) << shown;
    EXPECT_NE(shown.find(" MB/s\r\nqivtool: converted 5 of 5 pictures", last), std::string::npos) << shown;

    const std::string quiet =
        onATerminal("convert --quiet '" + dir.path.string() + "' --out-dir '" + (dir / "out2") + "' -j 1");
    EXPECT_NE(quiet.rfind("5/5 100% "), std::string::npos) << quiet;
    EXPECT_EQ(quiet.substr(quiet.size() - 2), "\r\n") << "the last line ended: " << quiet;

    // Only standard error on the terminal: the line is drawn there, and the
    // results' lines go to their file as plain lines.
    const std::string errorOnly = onATerminal("convert '" + dir.path.string() + "' --out-dir '" + (dir / "out3") + "' -j 1",
                                              ">'" + (dir / "lines") + "' 2>TERMINAL");
    EXPECT_NE(errorOnly.rfind("5/5 100% "), std::string::npos) << errorOnly;
    const Bytes written = readFile(dir.path / "lines");
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 5) << written;
    EXPECT_EQ(written.find_first_of("\r\x1b"), std::string::npos) << written;
    // Only standard output on it: nothing of the line in standard error's file.
    const std::string outputOnly = onATerminal("convert '" + dir.path.string() + "' --out-dir '" + (dir / "out4") + "' -j 1",
                                               ">TERMINAL 2>'" + (dir / "errors") + "'");
    EXPECT_NE(outputOnly.find("converted "), std::string::npos) << outputOnly;
    EXPECT_EQ(outputOnly.find("5/5"), std::string::npos) << outputOnly;
    const Bytes errors = readFile(dir.path / "errors");
    EXPECT_EQ(errors.find_first_of("\r\x1b"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("5/5"), std::string::npos) << errors;

    // A terminal that takes no escape sequences gets none: the line is
    // drawn over with spaces. --no-progress draws none at all.
    for (const char* term : {"TERM=dumb", "TERM=unknown", "TERM="}) {
        SCOPED_TRACE(term);
        const std::string plain = onATerminal("convert '" + dir.path.string() + "' --out-dir '" + (dir / "out5") + "' -j 1",
                                              ">TERMINAL 2>&1", term);
        EXPECT_NE(plain.rfind("5/5 100% "), std::string::npos) << plain;
        EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
    }
    const std::string none = onATerminal("convert --no-progress '" + dir.path.string() + "' --out-dir '" + (dir / "out6") +
                                         "' -j 1");
    EXPECT_NE(none.find("converted "), std::string::npos) << none;
    EXPECT_EQ(none.find("5/5"), std::string::npos) << none;
    EXPECT_EQ(none.find('\x1b'), std::string::npos) << none;
}
#endif

TEST(Qivtool, JsonStringsAreValidForAnyName) {
    const std::map<std::string, std::string> cases = {
        {"plain", "\"plain\""},
        {"a \"b\" \\ c", "\"a \\\"b\\\" \\\\ c\""},
        {"tab\there", "\"tab\\u0009here\""},
        {"h\xc3\xa9ros", "\"h\xc3\xa9ros\""},
        {"latin-1 h\xe9ros", "\"latin-1 h\\udce9ros\""},
        {"cut \xe2\x82", "\"cut \\udce2\\udc82\""},
        {"surrogate \xed\xa0\x80", "\"surrogate \\udced\\udca0\\udc80\""},
        {"unit\x1fseparator and \x7f delete", "\"unit\\u001fseparator and \\u007f delete\""},
    };
    for (const auto& [text, json] : cases) EXPECT_EQ(jsonString(text), json) << text;
    // Text lines escape the same control characters, quotes left as they are.
    EXPECT_EQ(printableText("unit\x1fseparator \"and\" \x7f delete\x1b[2J"),
              "unit\\u001fseparator \"and\" \\u007f delete\\u001b[2J");
}

// Each kind that is read and each that is refused, and QIV files.
TEST(Qivtool, InfoSaysWhatAFileIsAndWhyItIsNotRead) {
    ScratchDir dir;
    writeFile(dir.path / "a.tga", kPicture);
    writeFile(dir.path / "rle.tga", tgaFile(10, 24, 1, 1, runLengthPixels(kPixel, 3)));
    writeFile(dir.path / "top.tga", topFirst(kPicture));
    writeFile(dir.path / "grey-rle.tga", tgaFile(11, 8, 1, 1, runLengthPixels("\x55", 1)));
    writeFile(dir.path / "map.tga", tgaFile(1, 8, 1, 1, Bytes(1, '\0'), 0, 1, 24));
    writeFile(dir.path / "a.bmp", bmpFile(infoHeader(1, -1, 24, 0) + Bytes("\x01\x02\x03\0", 4), 40));
    // A 124-byte header: red, green, blue and alpha masks after the first 40 bytes.
    Bytes v5 = infoHeader(1, 1, 32, 3);
    v5.replace(0, 4, le32(124));
    v5 += le32(0xFF0000) + le32(0xFF00) + le32(0xFF) + le32(0xFF000000) + Bytes(124 - 56, '\0');
    writeFile(dir.path / "v5.bmp", bmpFile(v5 + "\x03\x02\x01\x80", 124));
    // The same, uncompressed: the colours where they always are, the alpha
    // by the header's mask.
    writeFile(dir.path / "v5rgb.bmp", bmpFile(Bytes(v5).replace(16, 4, le32(0)) + "\x03\x02\x01\x80", 124));
    writeFile(dir.path / "jpeg.bmp", bmpFile(v5.replace(16, 4, le32(4)) + "\xff\xd8\xff\xe0", 124));
    writeFile(dir.path / "ok.qiv", qivFile(2, 1, "\x01\x02\x03\x10\x01\x02\x03\x90"));
    writeFile(dir.path / "short.qiv", qivFile(2, 1, "\x01\x02\x03\x10"));
    writeFile(dir.path / "bmp.tga", readFile(dir.path / "a.bmp"));
    writeFile(dir.path / "tga.bmp", kPicture);
    writeFile(dir.path / "png.tga", Bytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    writeFile(dir.path / "a.png", kPngSignature + pngHeader(1, 1, 8, 6) + pngChunk("IDAT", zlibCompressed(Bytes("\0abcd", 5))) +
                                      pngChunk("IEND", ""));
    const struct {
        const char* file;
        const char* says;
        int status = 0;
    } cases[] = {
        {"a.tga", "TGA, uncompressed true-colour (image type 2), 24 bits per pixel, 1 x 1, rows stored bottom first; read by qivconv and qivtool"},
        {"top.tga", "TGA, uncompressed true-colour (image type 2), 24 bits per pixel, 1 x 1, rows stored top first (qivtool "
                    "turns them the right way up; qivconv keeps them, so its result is upside down); read by qivconv and qivtool"},
        {"rle.tga", "TGA, run-length true-colour (image type 10), 24 bits per pixel, 1 x 1, rows stored bottom first; read by "
                    "qivtool; qivconv does not read it: a run-length TGA (image type 10), which qivconv does not read: save it "
                    "uncompressed, or convert it with qivtool"},
        {"grey-rle.tga", "TGA, run-length grey (image type 11), 8 bits per pixel, 1 x 1, rows stored bottom first; read by "
                         "qivtool; qivconv does not read it: a run-length TGA (image type 11), which qivconv does not "
                         "read: save it uncompressed, or convert it with qivtool"},
        {"v5rgb.bmp", "BMP, 124-byte header, 32 bits per pixel, uncompressed, 1 x 1, rows stored bottom first, with alpha; "
                      "read by qivtool; qivconv does not read it: Unknown DIB file format: a DIB header of 124 bytes; only "
                      "12 and 40 are read by qivconv (save it as a BMP with a 40-byte header, or convert it with qivtool)"},
        {"map.tga", "TGA, uncompressed colour-mapped (image type 1), 8 bits per pixel, 1 x 1, rows stored bottom first; read "
                    "by qivtool; qivconv does not read it: a colour-mapped TGA (image type 1), which qivconv does not read: "
                    "save it as true-colour (24 or 32 bits) or grey (8 bits), or convert it with qivtool"},
        {"a.bmp", "BMP, 40-byte header, 24 bits per pixel, uncompressed, 1 x 1, rows stored top first; read by qivconv and qivtool"},
        {"v5.bmp", "BMP, 124-byte header, 32 bits per pixel, bit fields, 1 x 1, rows stored bottom first, with alpha; read by "
                   "qivtool; qivconv does not read it: Unknown DIB file format: a DIB header of 124 bytes; only 12 and 40 "
                   "are read by qivconv (save it as a BMP with a 40-byte header, or convert it with qivtool)"},
        {"jpeg.bmp", "BMP, 124-byte header; not read: Image file conversion error: a BMP holding a JPEG picture (compression "
                     "4), which is not read: save it as an uncompressed BMP", 1},
        {"ok.qiv", "QIV, 2 x 1, length field 8 (matches), 24 bytes, alpha 16 to 144"},
        {"short.qiv", "QIV, 2 x 1, length field 8 (matches), 20 bytes (24 expected); not read: its size is not its header's", 1},
        {"bmp.tga", "BMP, 40-byte header, 24 bits per pixel, uncompressed, 1 x 1, rows stored top first; read by qivconv and "
                    "qivtool (its name says TGA; read as a BMP by its content)"},
        {"tga.bmp", "TGA, uncompressed true-colour (image type 2), 24 bits per pixel, 1 x 1, rows stored bottom first; read by "
                    "qivconv and qivtool (its name says BMP; read as a TGA by its content)"},
        {"png.tga", "PNG; not read: no header chunk (IHDR) after the signature (its name says TGA; read as a PNG by its "
                    "content)", 1},
        {"a.png", "PNG, RGB with alpha, 8 bits a sample, 1 x 1; read by qivtool; qivconv does not read it: it reads TGA and "
                  "BMP pictures only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ToolResult r = runQivtool({"info", dir / c.file});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(withoutCarriageReturns(r.out), dir / c.file + ": " + c.says + "\n");
    }
    ToolResult missing = runQivtool({"info", dir / "none.tga"});
    EXPECT_EQ(missing.status, 1);
    // The folder on one thread and on several: the same lines in the same
    // order, and the same status.
    const ToolResult one = runQivtool({"info", "-j", "1", dir.path.string()});
    const ToolResult several = runQivtool({"info", "-j", "4", dir.path.string()});
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(several.status, one.status);
    EXPECT_EQ(several.out, one.out);
    EXPECT_EQ(std::count(one.out.begin(), one.out.end(), '\n'), static_cast<long>(std::size(cases)));
    // A picture beyond the limit is not read, as convert would not read it.
    writeFile(dir.path / "wide.png", kPngSignature + pngHeader(0x3FFFFFFF, 1, 16, 6) + pngChunk("IDAT", "") +
                                          pngChunk("IEND", ""));
    const ToolResult wide = runQivtool({"info", dir / "wide.png"});
    EXPECT_EQ(wide.status, 1);
    EXPECT_NE(wide.out.find("not read: a picture of 1073741823 x 1 pixels, more than the 268435456 --max-pixels allows"),
              std::string::npos)
        << wide.out;
    // The uncompressed 124-byte BMP's alpha comes through; qivconv's reason
    // for the run-length grey TGA is info's.
    ASSERT_EQ(runQivtool({"convert", dir / "v5rgb.bmp", "-o", dir / "v5rgb.qiv"}).status, 0);
    EXPECT_EQ(readFile(dir.path / "v5rgb.qiv"), qivFile(1, 1, "\x01\x02\x03\x80"));
    const ToolResult qivconv = runTool({"0", "0", dir / "o.qiv", "TGA", "#" + (dir / "grey-rle.tga"), "<NOONE>", "#", "0"});
    EXPECT_NE(withoutCarriageReturns(qivconv.err)
                  .find(": a run-length TGA (image type 11), which qivconv does not read: save it uncompressed, or "
                        "convert it with qivtool\n"),
              std::string::npos)
        << qivconv.err;
}

// The PNG holds the QIV's pixels, read back by a PNG reader, in either
// colour order.
TEST(Qivtool, ExportGivesAPngOfTheQivsPixels) {
    ScratchDir dir;
    Bytes pixels;
    for (int i = 0; i < 3 * 2; ++i) pixels += Bytes{char(10 * i), char(10 * i + 1), char(10 * i + 2), char(255 - i)};
    writeFile(dir.path / "a.qiv", qivFile(3, 2, pixels));
    // Without --order, the order of results from TGA pictures.
    for (const char* order : {"bgra", "", "rgba"}) {
        SCOPED_TRACE(order);
        std::vector<std::string> args = {"export", dir / "a.qiv", "-o", dir / "a.png"};
        if (*order) args.insert(args.end(), {"--order", order});
        ToolResult r = runQivtool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const Bytes png = readFile(dir.path / "a.png");
        int width = 0, height = 0, channels = 0;
        stbi_uc* read = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()), static_cast<int>(png.size()),
                                              &width, &height, &channels, 4);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(width, 3);
        EXPECT_EQ(height, 2);
        Bytes expected = pixels;
        if (std::string(order) != "rgba")
            for (std::size_t i = 0; i < expected.size(); i += 4) std::swap(expected[i], expected[i + 2]);
        EXPECT_EQ(Bytes(reinterpret_cast<const char*>(read), 3 * 2 * 4), expected);
        stbi_image_free(read);
    }
    // To standard output, and into a folder that is made.
    const ToolResult piped = runQivtool({"export", dir / "a.qiv", "-o", "-", "--order", "rgba"});
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, readFile(dir.path / "a.png")) << "the PNG's bytes, untranslated";
    EXPECT_FALSE(fs::exists("-"));
    EXPECT_EQ(runQivtool({"export", dir / "a.qiv", "-o", dir / "new/sub/a.png", "--order", "rgba"}).status, 0);
    EXPECT_EQ(readFile(dir.path / "new/sub/a.png"), readFile(dir.path / "a.png"));
    writeFile(dir.path / "empty.qiv", qivFile(0, 5, ""));
    EXPECT_EQ(runQivtool({"export", dir / "empty.qiv", "-o", dir / "e.png"}).status, 1);
    EXPECT_EQ(runQivtool({"export", dir / "a.qiv", "-o", dir / "a.qiv"}).status, 1);
    EXPECT_EQ(readFile(dir.path / "a.qiv"), qivFile(3, 2, pixels)) << "the QIV is never the PNG";
    EXPECT_EQ(runQivtool({"export", dir / "a.qiv", "-o", dir / "b.png", "--order", "argb"}).status, 2);
}

// Pictures of every shape the encoder cuts differently (one pixel, a row
// wider than a band, noise over many chunks and bands) read back the same.
TEST(Qivtool, ExportedPngsOfAnyShapeReadBack) {
    ScratchDir dir;
    struct Shape {
        std::int32_t width, height;
    };
    std::uint32_t seed = 12345;
    for (const Shape shape : {Shape{1, 1}, Shape{70000, 1}, Shape{1, 3000}, Shape{1000, 1400}}) {
        SCOPED_TRACE(std::to_string(shape.width) + " x " + std::to_string(shape.height));
        Bytes pixels(static_cast<std::size_t>(shape.width) * static_cast<std::size_t>(shape.height) * 4, '\0');
        for (char& c : pixels) {
            seed = seed * 1103515245u + 12345u;
            c = static_cast<char>(seed >> 24);
        }
        writeFile(dir.path / "n.qiv", qivFile(shape.width, shape.height, pixels));
        const ToolResult r = runQivtool({"export", dir / "n.qiv", "-o", dir / "n.png", "--order", "rgba"});
        ASSERT_EQ(r.status, 0) << r.err;
        const Bytes png = readFile(dir.path / "n.png");
        int width = 0, height = 0, channels = 0;
        stbi_uc* read = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()), static_cast<int>(png.size()),
                                              &width, &height, &channels, 4);
        ASSERT_NE(read, nullptr) << stbi_failure_reason();
        EXPECT_EQ(width, shape.width);
        EXPECT_EQ(height, shape.height);
        EXPECT_TRUE(Bytes(reinterpret_cast<const char*>(read), pixels.size()) == pixels);
        stbi_image_free(read);
    }
}

#ifndef _WIN32
// A result of more than 2 GiB (a sparse file) exports in memory that
// follows its rows, not its size.
TEST(Qivtool, ExportOfAHugeResultInBoundedMemory) {
    ScratchDir dir;
    constexpr std::int32_t kWidth = 32768, kHeight = 16385;  // 2 GiB and a row
    writeFile(dir.path / "huge.qiv", qivFile(kWidth, kHeight, ""));
    fs::resize_file(dir.path / "huge.qiv", 16 + std::uint64_t{kWidth} * kHeight * 4);
#ifdef QIVCONV_SANITIZED
    const char* const bounded = "";  // the sanitizers reserve far more address space
#else
    const char* const bounded = "ulimit -v 400000;";  // 400 MB
#endif
    const ToolResult r = runQivtool({"export", dir / "huge.qiv", "-o", dir / "huge.png"}, bounded);
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes png = readFile(dir.path / "huge.png");
    ASSERT_GT(png.size(), 45u);
    EXPECT_EQ(png.substr(12, 12), Bytes("IHDR\0\0\x80\0\0\0\x40\x01", 12));
    EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
}
#endif


// One tree of TGA, BMP and PNG pictures of one colour: by default each
// result keeps its picture's own order (red first from a BMP); --order
// puts every result in one, and the JSON rows, the record and export say
// and follow it.
TEST(Qivtool, OneChannelOrderForAMixedTree) {
    ScratchDir dir;
    // Red, green and blue pixels, 3 x 1, in each kind.
    const Bytes bgr("\x00\x00\xff\x00\xff\x00\xff\x00\x00", 9);
    const Bytes rgb("\xff\x00\x00\x00\xff\x00\x00\x00\xff", 9);
    fs::create_directories(dir.path / "art");
    writeFile(dir.path / "art" / "t.tga", tgaFile(2, 24, 3, 1, bgr));
    writeFile(dir.path / "art" / "b.bmp", bmpFile(infoHeader(3, 1, 24, 0) + bgr + Bytes(3, '\0'), 40));
    writeFile(dir.path / "art" / "p.png", kPngSignature + pngHeader(3, 1, 8, 2) +
                                              pngChunk("IDAT", zlibCompressed(Bytes(1, '\0') + rgb)) + pngChunk("IEND", ""));
    const auto pixels = [](const Bytes& colours) {
        Bytes out;
        for (std::size_t i = 0; i < colours.size(); i += 3) out += colours.substr(i, 3) + Bytes("\xff", 1);
        return out;
    };
    struct Case {
        const char* order;  // "" for the default
        const char* bmpOrder;
        const char* otherOrder;
    };
    for (const Case& c : {Case{"", "rgba", "bgra"}, Case{"bgra", "bgra", "bgra"}, Case{"rgba", "rgba", "rgba"}}) {
        SCOPED_TRACE(*c.order ? c.order : "default");
        const fs::path out = dir.path / (std::string("out-") + c.order);
        std::vector<std::string> args = {"convert", dir / "art", "--out-dir", out.string(), "--json"};
        if (*c.order) args.insert(args.end(), {"--order", c.order});
        const ToolResult r = runQivtool(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        for (const char* name : {"t", "b", "p"}) {
            SCOPED_TRACE(name);
            const std::string order = std::string(name) == "b" ? c.bmpOrder : c.otherOrder;
            EXPECT_EQ(readFile(out / (std::string(name) + ".qiv")), qivFile(3, 1, pixels(order == "bgra" ? bgr : rgb)));
            EXPECT_NE(r.out.find(std::string(name) + ".qiv\", \"width\": 3, \"height\": 1, \"format\": \"" +
                                 (std::string(name) == "t" ? "TGA" : std::string(name) == "b" ? "BMP" : "PNG") +
                                 "\", \"order\": \"" + order + "\""),
                      std::string::npos)
                << r.out;
            // export reads the order from the record: red, green and blue again.
            const fs::path png = out / (std::string(name) + ".png");
            ASSERT_EQ(runQivtool({"export", (out / (std::string(name) + ".qiv")).string(), "-o", png.string()}).status, 0);
            const Bytes encoded = readFile(png);
            int width = 0, height = 0, channels = 0;
            stbi_uc* read = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(encoded.data()),
                                                  static_cast<int>(encoded.size()), &width, &height, &channels, 4);
            ASSERT_NE(read, nullptr);
            EXPECT_EQ(Bytes(reinterpret_cast<const char*>(read), 12), pixels(rgb));
            stbi_image_free(read);
        }
        // The order shapes the bytes: asking for another remakes every result.
        const ToolResult again = runQivtool({"convert", dir / "art", "--out-dir", out.string(), "--update", "--order",
                                             std::string(c.order) == "rgba" ? "bgra" : "rgba"});
        EXPECT_EQ(again.out.find("up to date"), std::string::npos) << again.out;
    }
}

// What artists' tools save and qivtool reads: each gives what the same
// picture saved by the same tool in a kind both front-ends read gives
// (that tool's own decoding, or ImageMagick's for the 56-byte BMP).
TEST(Qivtool, WhatArtistsToolsSave) {
    ScratchDir dir;
    const fs::path saved = fs::path(QIVCONV_FIXTURES) / "saved";
    const struct {
        const char* picture;
        const char* reference;
    } cases[] = {
        {"la.tga", "la-ref.tga"},   {"la-rle.tga", "la-ref.tga"},   {"one.tga", "one-ref.tga"},
        {"map.tga", "map-ref.tga"}, {"map-rle.tga", "map-ref.tga"}, {"v3.bmp", "v3-ref.tga"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.picture);
        const std::string result = dir / (std::string(c.picture) + ".qiv"), expected = dir / (std::string(c.reference) + ".qiv");
        ASSERT_EQ(runQivtool({"convert", (saved / c.picture).string(), "-o", result, "--order", "bgra"}).status, 0);
        ASSERT_EQ(runQivtool({"convert", (saved / c.reference).string(), "-o", expected}).status, 0);
        const Bytes got = readFile(result), want = readFile(expected);
        EXPECT_TRUE(got == want) << "the results differ";
        // Not one value throughout: the test would see nothing lost.
        EXPECT_GE(std::set<char>(want.begin() + 16, want.end()).size(), 2u);
    }
}

// A mask is matched to its picture by each file's own row order: a mask
// stored the other way round still gives each pixel the alpha at its own
// place, through both front-ends.
TEST(Qivtool, AMaskIsMatchedByItsOwnRowOrder) {
    const Bytes top = "\x04\x05\x06", bottom = "\x01\x02\x03";  // the picture's two rows
    const Bytes maskBottomFirst = tgaFile(3, 8, 1, 2, Bytes("\x00\xff", 2));  // opaque at the top
    const Bytes maskTopFirst = topFirst(tgaFile(3, 8, 1, 2, Bytes("\xff\x00", 2)));
    const Bytes pictureBottomFirst = tgaFile(2, 24, 1, 2, bottom + top);
    const Bytes pictureTopFirst = topFirst(tgaFile(2, 24, 1, 2, top + bottom));
    const Bytes bmpBottomUp = bmpFile(infoHeader(1, 2, 24, 0) + bottom + Bytes(1, '\0') + top + Bytes(1, '\0'), 40);
    const struct {
        const char* name;
        Bytes picture, mask;
        const char* type;
        Bytes expected;
        Bytes byQivtool;  // where it differs from qivconv's
    } cases[] = {
        {"both bottom first", pictureBottomFirst, maskBottomFirst, "TGA", qivFile(1, 2, top + "\xff" + bottom + Bytes(1, '\0')), ""},
        {"the mask top first", pictureBottomFirst, maskTopFirst, "TGA", qivFile(1, 2, top + "\xff" + bottom + Bytes(1, '\0')), ""},
        // qivconv keeps a top-first picture's rows as stored, the last
        // first; qivtool turns it the right way up.
        {"the picture top first", pictureTopFirst, maskBottomFirst, "TGA", qivFile(1, 2, bottom + Bytes(1, '\0') + top + "\xff"),
         qivFile(1, 2, top + "\xff" + bottom + Bytes(1, '\0'))},
        {"both top first", pictureTopFirst, maskTopFirst, "TGA", qivFile(1, 2, bottom + Bytes(1, '\0') + top + "\xff"),
         qivFile(1, 2, top + "\xff" + bottom + Bytes(1, '\0'))},
        {"a BMP picture, the mask top first", bmpBottomUp, maskTopFirst, "BMP",
         qivFile(1, 2, "\x06\x05\x04\xff\x03\x02\x01" + Bytes(1, '\0')), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string picture = dir / (std::string("p.") + (std::string(c.type) == "TGA" ? "tga" : "bmp"));
        writeFile(picture, c.picture);
        writeFile(dir.path / "m.tga", c.mask);
        runTool({"0", "0", dir / "a.qiv", c.type, "#" + picture, "TGA", "#" + (dir / "m.tga"), "0"});
        EXPECT_EQ(readFile(dir.path / "a.qiv"), c.expected) << "qivconv";
        EXPECT_EQ(runQivtool({"convert", picture, "--mask", dir / "m.tga", "-o", dir / "b.qiv"}).status, 0);
        EXPECT_EQ(readFile(dir.path / "b.qiv"), c.byQivtool.empty() ? c.expected : c.byQivtool) << "qivtool";
    }
}

// The same across the bands a large result is written in: each result row
// takes the mask row at its own height, and the result holds the top row
// first whichever file stores its rows top first.
TEST(Qivtool, AMirroredMaskAcrossBands) {
    const int width = 1024, height = 300;
    for (const bool pictureTopFirst : {false, true}) {
        SCOPED_TRACE(pictureTopFirst ? "the picture top first" : "the mask top first");
        // Row r from the bottom holds r % 256 in the picture, r % 251 in the mask.
        Bytes picture, mask;
        for (int stored = 0; stored < height; ++stored) {
            const int fromBottomP = pictureTopFirst ? height - 1 - stored : stored;
            const int fromBottomM = pictureTopFirst ? stored : height - 1 - stored;
            picture += Bytes(width, static_cast<char>(fromBottomP % 256));
            mask += Bytes(width, static_cast<char>(fromBottomM % 251));
        }
        ScratchDir dir;
        const Bytes pictureFile = tgaFile(3, 8, width, height, picture), maskFile = tgaFile(3, 8, width, height, mask);
        writeFile(dir.path / "p.tga", pictureTopFirst ? topFirst(pictureFile) : pictureFile);
        writeFile(dir.path / "m.tga", pictureTopFirst ? maskFile : topFirst(maskFile));
        ASSERT_EQ(runQivtool({"convert", dir / "p.tga", "--mask", dir / "m.tga", "-o", dir / "a.qiv"}).status, 0);
        const Bytes result = readFile(dir.path / "a.qiv");
        ASSERT_EQ(result.size(), 16u + 4u * width * height);
        for (int row = 0; row < height; ++row) {  // the result's rows, the top first
            const int fromBottom = height - 1 - row;
            const std::size_t at = 16 + static_cast<std::size_t>(row) * width * 4;
            ASSERT_EQ(static_cast<unsigned char>(result[at]), fromBottom % 256) << row;
            ASSERT_EQ(static_cast<unsigned char>(result[at + 3]), fromBottom % 251) << row;
            ASSERT_EQ(static_cast<unsigned char>(result[at + 4 * (width - 1) + 3]), fromBottom % 251) << row;
        }
    }
}

// A PNG gives what the same picture stored as a TGA gives (blue, green,
// red, alpha; the top row first in the result), as a picture and as a
// mask (its grey, matched by its rows' own order).
TEST(Qivtool, PngPicturesAndMasks) {
    const auto png = [](int colourType, const Bytes& top, const Bytes& bottom) {
        return kPngSignature + pngHeader(2, 2, 8, colourType) +
               pngChunk("IDAT", zlibCompressed(Bytes(1, '\0') + top + Bytes(1, '\0') + bottom)) + pngChunk("IEND", "");
    };
    const Bytes rgba = png(6, "\x01\x02\x03\x04\x05\x06\x07\x08", "\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10");
    const Bytes grey = png(0, "\x11\x22", "\x33\x44");
    // The same two rows as a TGA stored bottom first: blue, green, red.
    const Bytes tga = tgaFile(2, 24, 2, 2, "\x0b\x0a\x09\x0f\x0e\x0d\x03\x02\x01\x07\x06\x05");
    ScratchDir dir;
    writeFile(dir.path / "p.png", rgba);
    writeFile(dir.path / "m.png", grey);
    writeFile(dir.path / "p.tga", tga);
    writeFile(dir.path / "named.tga", rgba);
    const struct {
        const char* name;
        std::vector<std::string> args;
        Bytes expected;
    } cases[] = {
        {"a PNG with alpha", {"convert", dir / "p.png", "-o", dir / "r.qiv"},
         qivFile(2, 2, "\x03\x02\x01\x04\x07\x06\x05\x08\x0b\x0a\x09\x0c\x0f\x0e\x0d\x10")},
        {"a grey PNG mask for a TGA stored bottom first", {"convert", dir / "p.tga", "--mask", dir / "m.png", "-o", dir / "r.qiv"},
         qivFile(2, 2, "\x03\x02\x01\x11\x07\x06\x05\x22\x0b\x0a\x09\x33\x0f\x0e\x0d\x44")},
        {"a PNG picture and mask", {"convert", dir / "p.png", "--mask", dir / "m.png", "-o", dir / "r.qiv"},
         qivFile(2, 2, "\x03\x02\x01\x11\x07\x06\x05\x22\x0b\x0a\x09\x33\x0f\x0e\x0d\x44")},
        {"--type png", {"convert", dir / "named.tga", "--type", "png", "-o", dir / "r.qiv"},
         qivFile(2, 2, "\x03\x02\x01\x04\x07\x06\x05\x08\x0b\x0a\x09\x0c\x0f\x0e\x0d\x10")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolResult r = runQivtool(c.args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(readFile(dir.path / "r.qiv"), c.expected);
    }
    // Damage within the pixels shows while they are written: the reason,
    // and the earlier result kept.
    Bytes damaged = rgba;
    const std::size_t sum = damaged.find("IEND") - 5;  // the IDAT chunk's checksum's last byte
    damaged[sum] = static_cast<char>(damaged[sum] ^ 1);
    writeFile(dir.path / "damaged.png", damaged);
    const Bytes earlier = readFile(dir.path / "r.qiv");
    const ToolResult r = runQivtool({"convert", dir / "damaged.png", "-o", dir / "r.qiv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(withoutCarriageReturns(r.err).find("its pixels are damaged (an IDAT chunk's checksum)"), std::string::npos)
        << r.err;
    EXPECT_EQ(readFile(dir.path / "r.qiv"), earlier);
}

// For every picture qivconv converts whose rows run top first in its
// result, qivtool writes the same bytes.
TEST(Qivtool, SameResultsAsQivconv) {
    const std::string fixtures = QIVCONV_FIXTURES;
    std::vector<std::pair<std::string, std::string>> sources;  // type, path
    for (const char* folder : {"/bmpsuite/g", "/bmpsuite/q", "/bmpsuite/b", "/bmp"}) {
        for (const auto& entry : fs::directory_iterator(fixtures + folder)) sources.push_back({"BMP", entry.path().string()});
    }
#ifndef _WIN32
    // The fuzzers' corpora too (under Wine, each run takes long).
    for (const char* folder : {"/../../fuzz/corpus/tga", "/../../fuzz/corpus/bmp"}) {
        for (const auto& entry : fs::directory_iterator(fixtures + folder))
            sources.push_back({std::string(folder).find("tga") != std::string::npos ? "TGA" : "BMP", entry.path().string()});
    }
#endif
    ScratchDir dir;
    std::size_t compared = 0;
    for (const auto& [type, path] : sources) {
        SCOPED_TRACE(path);
        const std::string viaQivconv = dir / "a.qiv", viaQivtool = dir / "b.qiv";
        fs::remove(viaQivconv);
        fs::remove(viaQivtool);
        ToolResult q = runTool({"0", "0", viaQivconv, type, "#" + path, "<NOONE>", "#", "0"});
        if (withoutCarriageReturns(q.out).find(" DONE: Convert Successful!") == std::string::npos) continue;
        // A TGA stored top row first: qivconv keeps its rows as stored,
        // qivtool turns them.
        const Bytes bytes = readFile(path);
        if (type == "TGA" && bytes.size() > 17 && (bytes[17] & 0x20) != 0) continue;
        // Named by their content, the files have no ending that says.
        const std::string copy = dir / (type == "TGA" ? "p.tga" : "p.bmp");
        writeFile(copy, bytes);
        // qivconv has no limits: neither here.
        ToolResult t = runQivtool({"convert", copy, "-o", viaQivtool, "--max-pixels", "0"});
        EXPECT_EQ(t.status, 0) << t.out << t.err;
        EXPECT_TRUE(readFile(viaQivtool) == readFile(viaQivconv)) << "the results differ";
        ++compared;
    }
    EXPECT_GT(compared, 50u);
}

}  // namespace

namespace {

// Small files that announce huge pictures are refused at their headers with
// a reason naming the limit, and a batch holding them converts the rest.
// Without the limit, what a QIV cannot hold is refused as such, and a row
// too wide for the memory the run may have is that picture's failure, not
// the run's.
TEST(Qivtool, BombsAreRefusedAndTheBatchGoesOn) {
    ScratchDir dir;
    fs::create_directory(dir.path / "art");
    writeFile(dir.path / "art/good.tga", kPicture);
    writeFile(dir.path / "art/other.png", kPngSignature + pngHeader(1, 1, 8, 0) +
                                              pngChunk("IDAT", zlibCompressed(Bytes(2, '\0'))) + pngChunk("IEND", ""));
    // 2^30 - 1 x 1, 16-bit RGBA: 65 bytes.
    writeFile(dir.path / "art/wide.png", kPngSignature + pngHeader(0x3FFFFFFF, 1, 16, 6) + pngChunk("IDAT", "") +
                                              pngChunk("IEND", ""));
    // 2^28 x 1: within the pixels allowed, but a row of gigabytes.
    writeFile(dir.path / "art/row.png", kPngSignature + pngHeader(0x10000000, 1, 16, 6) + pngChunk("IDAT", "") +
                                             pngChunk("IEND", ""));
    writeFile(dir.path / "art/interlaced.png",
              kPngSignature + pngChunk("IHDR", Bytes("\0\0\x7f\xff\0\0\x7f\xff\x08\0\0\0\1", 13)) +
                  pngChunk("IDAT", "") + pngChunk("IEND", ""));
    writeFile(dir.path / "art/rle.bmp", bmpFile(infoHeader(37837, 37837, 4, 2, 4, 16) + Bytes(64, '\0') + "\0\0\0\1", 40 + 64));
    // Run-length, 65536 x 65536: more than a bitmap's 32-bit size can hold.
    writeFile(dir.path / "art/rle8.bmp", bmpFile(infoHeader(65536, 65536, 8, 1, 4, 16) + Bytes(64, '\0') + "\0\0\0\1", 40 + 64));
    writeFile(dir.path / "art/huge.tga", tgaFile(2, 32, 65535, 65535, ""));
    const std::string art = dir / "art";
    const auto lineFor = [](const std::string& err, const std::string& name) {
        const std::size_t at = err.find(name + ": ");
        return at == std::string::npos ? std::string() : err.substr(at + name.size() + 2, err.find('\n', at) - at - name.size() - 2);
    };

    const ToolResult limited = runQivtool({"convert", art, "--out-dir", dir / "out", "-j", "2"});
    EXPECT_EQ(limited.status, 1);
    const std::string err = withoutCarriageReturns(limited.err);
    EXPECT_EQ(lineFor(err, "wide.png"), "a picture of 1073741823 x 1 pixels, more than the 268435456 --max-pixels allows");
    EXPECT_EQ(lineFor(err, "row.png"),
              "a picture 268435456 pixels wide, more than the 1000000 a row may hold (--max-pixels 0 lifts it)");
    EXPECT_EQ(lineFor(err, "interlaced.png"), "a picture of 32767 x 32767 pixels, more than the 268435456 --max-pixels allows");
    EXPECT_EQ(lineFor(err, "rle.bmp"), "a picture of 37837 x 37837 pixels, more than the 268435456 --max-pixels allows");
    EXPECT_EQ(lineFor(err, "rle8.bmp"), "a picture of 65536 x 65536 pixels, more than the 268435456 --max-pixels allows");
    EXPECT_EQ(lineFor(err, "huge.tga"), "a picture of 65535 x 65535 pixels, more than the 268435456 --max-pixels allows");
    EXPECT_EQ(readFile(dir.path / "out/good.qiv"), qivFile(1, 1, kPixel + "\xff"));
    EXPECT_EQ(readFile(dir.path / "out/other.qiv"), qivFile(1, 1, Bytes(3, '\0') + "\xff"));

#if !defined(QIVCONV_SANITIZED) && !defined(_WIN32)
    fs::remove_all(dir.path / "out");
    // 2 GiB of address space: far less than the wide row's buffers.
    const ToolResult unlimited =
        runQivtool({"convert", art, "--out-dir", dir / "out", "--max-pixels", "0", "-j", "2"}, "ulimit -v 2097152;");
    EXPECT_EQ(unlimited.status, 1);
    const std::string all = withoutCarriageReturns(unlimited.err);
    EXPECT_EQ(lineFor(all, "wide.png").rfind("out of memory for its rows", 0), 0u) << all;
    EXPECT_EQ(lineFor(all, "row.png").rfind("out of memory for its rows", 0), 0u) << all;
    // It fits a QIV: its passes go to a scratch file, until its pixels end.
    EXPECT_EQ(lineFor(all, "interlaced.png"), "its pixels end before its last row");
    EXPECT_EQ(lineFor(all, "rle.bmp"), "too large for a QIV file: 37837 x 37837 pixels");
    EXPECT_EQ(lineFor(all, "huge.tga"), "too large for a QIV file: 65535 x 65535 pixels");
    EXPECT_EQ(lineFor(all, "rle8.bmp"), "too large for a QIV file: 65536 x 65536 pixels");
    EXPECT_EQ(readFile(dir.path / "out/good.qiv"), qivFile(1, 1, kPixel + "\xff"));
    EXPECT_EQ(readFile(dir.path / "out/other.qiv"), qivFile(1, 1, Bytes(3, '\0') + "\xff"));
#endif
}

}  // namespace

#ifndef _WIN32
namespace {

// A pipe where a folder run's result goes is that picture's failure at
// once; a pipe named with -o is written when its reader comes.
TEST(Qivtool, PipesAtResultPaths) {
    ScratchDir dir;
    fs::create_directory(dir.path / "art");
    writeFile(dir.path / "art/a.tga", kPicture);
    writeFile(dir.path / "art/b.tga", kPicture);
    fs::create_directory(dir.path / "out");
    ASSERT_EQ(mkfifo((dir / "out/a.qiv").c_str(), 0600), 0);
    const ToolResult folder = runQivtool({"convert", dir / "art", "--out-dir", dir / "out"}, "", "timeout 20");
    EXPECT_EQ(folder.status, 1);
    EXPECT_NE(withoutCarriageReturns(folder.err).find("a.qiv"), std::string::npos) << folder.err;
    EXPECT_NE(folder.err.find("is a pipe"), std::string::npos) << folder.err;
    EXPECT_EQ(readFile(dir.path / "out/b.qiv"), qivFile(1, 1, kPixel + "\xff"));

    const ToolResult named = runQivtool({"convert", dir / "art/a.tga", "-o", dir / "out/a.qiv"},
                                        "(sleep 0.3; cat '" + (dir / "out/a.qiv") + "' > '" + (dir / "read") + "') &",
                                        "timeout 20");
    EXPECT_EQ(named.status, 0) << named.err;
    for (int wait = 0; wait < 100 && readFile(dir.path / "read").size() < 20; ++wait) usleep(20000);
    EXPECT_EQ(readFile(dir.path / "read"), qivFile(1, 1, kPixel + "\xff"));
}

}  // namespace
#endif

#ifndef _WIN32
namespace {

// A report that cannot be written fails the run with the write's own reason:
// a full disk behind standard output, a pipe whose reader has gone.
TEST(Qivtool, ReportStreamErrorsSayTheirCause) {
    ScratchDir dir;
    writeFile(dir.path / "a.tga", kPicture);
    const std::string run = "'" + qivtoolPath() + "' convert '" + (dir / "a.tga") + "' -o '" + (dir / "a.qiv") + "'";
    const struct {
        const char* name;
        std::string command;
        const char* reason;
    } cases[] = {
        {"a full disk", run + " >/dev/full 2>'" + (dir / "err") + "'; echo $? >'" + (dir / "status") + "'",
         "standard output could not be written: No space left on device"},
        {"a closed pipe", "(sleep 0.3; " + run + " 2>'" + (dir / "err") + "'; echo $? >'" + (dir / "status") + "') | true",
         "standard output could not be written: Broken pipe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(std::system(c.command.c_str()), 0);
        EXPECT_EQ(readFile(dir.path / "status"), "1\n");
        EXPECT_NE(readFile(dir.path / "err").find(c.reason), std::string::npos) << readFile(dir.path / "err");
    }
}

}  // namespace
#endif
