// The contact sheet in a real browser (headless Chromium): a red picture
// shows red in its thumbnail and in the full view whatever the colour order
// of its result, the checkerboard shows through a half-transparent result,
// each kind of problem is marked, filtering to problems shows exactly the
// marked ones, and the page's script raises no error.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "png_decoding.h"

#include "fixtures.h"
#include "tool_runner.h"

namespace fs = std::filesystem;

namespace {

const char* const kChromium = "chromium --headless --no-sandbox --disable-gpu --virtual-time-budget=5000";

bool haveChromium() { return std::system("command -v chromium >/dev/null 2>&1") == 0; }

// The page as the browser leaves it (its DOM), at `hash`; `console` gets
// what the page wrote to the browser's console.
std::string dom(const fs::path& page, const std::string& hash, std::string* console = nullptr) {
    const fs::path out = page.parent_path() / "dom.html", log = page.parent_path() / "console.log";
    std::system((std::string(kChromium) + " --enable-logging=stderr --v=0 --dump-dom 'file://" + page.string() + hash +
                 "' >'" + out.string() + "' 2>'" + log.string() + "'")
                    .c_str());
    if (console) {
        std::istringstream lines(readFile(log));
        for (std::string line; std::getline(lines, line);)
            if (line.find(":CONSOLE") != std::string::npos) *console += line + "\n";
    }
    return readFile(out);
}

// How many of the screenshot's pixels are within 3 of (r, g, b).
int pixelsNear(const fs::path& page, const std::string& hash, int r, int g, int b) {
    const fs::path shot = page.parent_path() / "shot.png";
    fs::remove(shot);
    // A browser that fails to start on a loaded machine is started again.
    for (int attempt = 0; attempt < 3 && !fs::exists(shot); ++attempt)
        std::system((std::string(kChromium) + " --window-size=1000,1400 --screenshot='" + shot.string() + "' 'file://" +
                     page.string() + hash + "' >/dev/null 2>&1")
                        .c_str());
    int width = 0, height = 0, channels = 0;
    const Bytes png = readFile(shot);
    stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()), static_cast<int>(png.size()),
                                            &width, &height, &channels, 3);
    if (!pixels) return -1;
    int near = 0;
    for (int i = 0; i < width * height; ++i) {
        const stbi_uc* p = pixels + 3 * i;
        near += std::abs(p[0] - r) <= 3 && std::abs(p[1] - g) <= 3 && std::abs(p[2] - b) <= 3;
    }
    stbi_image_free(pixels);
    return near;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A thumbnail averages in linear light, colours weighted by their alpha:
// black and white make sRGB 188, not 128; red beside transparent white
// stays red, at half alpha (no fringe of the hidden colour).
TEST(Sheet, ThumbnailsAverageInLinearLightWeightedByAlpha) {
    ScratchDir dir;
    const fs::path out = dir.path / "out";
    fs::create_directories(out);
    const auto columns = [](const Bytes& even, const Bytes& odd) {
        Bytes pixels;
        for (int y = 0; y < 512; ++y)
            for (int x = 0; x < 512; ++x) pixels += x % 2 ? odd : even;
        return qivFile(512, 512, pixels);
    };
    writeFile(out / "grey.qiv", columns(Bytes("\0\0\0\xff", 4), Bytes("\xff\xff\xff\xff", 4)));
    // Beside transparent white: unweighted, the white would turn it pink.
    writeFile(out / "red.qiv", columns(Bytes("\0\0\xff\xff", 4), Bytes("\xff\xff\xff\0", 4)));
    ASSERT_EQ(runQivtool({"sheet", out.string(), "-o", (dir.path / "sheet.html").string()}).status, 0);
    // The thumbnails by the results' order in the index: grey, then red.
    std::vector<std::string> names;
    std::istringstream index(readFile(dir.path / "sheet_files" / "index.txt"));
    for (std::string line; std::getline(index, line);) names.push_back(line.substr(0, line.find(' ')));
    ASSERT_EQ(names.size(), 2u);
    const auto pixel = [&](const std::string& name) {
        const Bytes png = readFile(dir.path / "sheet_files" / (name + ".png"));
        int width = 0, height = 0, channels = 0;
        stbi_uc* p = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()), static_cast<int>(png.size()),
                                           &width, &height, &channels, 4);
        EXPECT_EQ(width, 256);
        EXPECT_EQ(height, 256);
        const Bytes first = p ? Bytes(reinterpret_cast<const char*>(p) + 4 * (100 * 256 + 100), 4) : Bytes();
        stbi_image_free(p);
        return first;
    };
    EXPECT_EQ(pixel(names[0]), Bytes("\xbc\xbc\xbc\xff", 4));
    EXPECT_EQ(pixel(names[1]), Bytes("\xff\0\0\x80", 4));
}

// A result of any shape is read a piece of a row at a time: 16777217 x 1
// and 1048577 x 16 (files of 64 MB that hold no disk) get their cards and
// thumbnails in the memory of a few of the thumbnail's rows.
TEST(Sheet, WideResultsAreReadInBoundedMemory) {
    ScratchDir dir;
    const fs::path out = dir.path / "out";
    fs::create_directories(out);
    for (const auto& [width, height] : {std::pair<int, int>{16777217, 1}, {1048577, 16}}) {
        const fs::path path = out / (std::to_string(width) + ".qiv");
        writeFile(path, qivFile(width, height, ""));
        fs::resize_file(path, 16 + static_cast<std::uintmax_t>(width) * static_cast<std::uintmax_t>(height) * 4);
    }
#if defined(QIVCONV_SANITIZED) || defined(_WIN32)
    const std::string bounded;
#else
    const std::string bounded = "ulimit -v 1000000;";  // 1 GB
#endif
    const ToolResult r = runQivtool({"sheet", out.string(), "-o", (dir.path / "sheet.html").string()}, bounded);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream index(readFile(dir.path / "sheet_files" / "index.txt"));
    std::size_t thumbnails = 0;
    for (std::string line; std::getline(index, line); ++thumbnails) {
        std::istringstream fields(line);
        std::string base, order;
        unsigned long long size = 0;
        long long modified = 0;
        int thumbWidth = 0, thumbHeight = 0;
        fields >> base >> size >> modified >> order >> thumbWidth >> thumbHeight;
        EXPECT_EQ(thumbWidth, 256) << line;
        EXPECT_EQ(thumbHeight, 1) << line;
        EXPECT_TRUE(fs::exists(dir.path / "sheet_files" / (base + ".png"))) << line;
    }
    EXPECT_EQ(thumbnails, 2u);
}

// An alpha that is 255 everywhere (or 0 everywhere) is marked only where
// every pixel has it: a mask with one opaque pixel is no problem.
TEST(Sheet, AlphaIsMarkedOnlyWhereEveryPixelHasIt) {
    ScratchDir dir;
    const fs::path art = dir.path / "art", out = dir.path / "out";
    fs::create_directories(art);
    const Bytes colour = tgaFile(2, 24, 2, 2, Bytes(12, '\x40'));
    for (const char* name : {"opaque", "one", "clear"}) writeFile(art / (std::string(name) + ".tga"), colour);
    writeFile(art / "opaque_a.tga", tgaFile(3, 8, 2, 2, Bytes(4, '\xff')));
    writeFile(art / "one_a.tga", tgaFile(3, 8, 2, 2, Bytes("\0\0\0\xff", 4)));
    writeFile(art / "clear_a.tga", tgaFile(3, 8, 2, 2, Bytes(4, '\0')));
    ASSERT_EQ(runQivtool({"convert", art.string(), "--out-dir", out.string(), "--mask-suffix", "_a"}).status, 0);
    ASSERT_EQ(runQivtool({"sheet", out.string(), "-o", (dir.path / "sheet.html").string()}).status, 0);
    const std::string page = readFile(dir.path / "sheet.html");
    // Each card's problems, from its line of the page's data.
    const auto problemsOf = [&](const std::string& name) {
        const std::size_t at = page.find(name + ".qiv\"");
        if (at == std::string::npos) return std::string("no card");
        const std::size_t from = page.find("\"problems\": [", at);
        return page.substr(from, page.find(']', from) - from);
    };
    EXPECT_NE(problemsOf("opaque").find("255 everywhere"), std::string::npos) << problemsOf("opaque");
    EXPECT_NE(problemsOf("clear").find("0 everywhere"), std::string::npos) << problemsOf("clear");
    EXPECT_EQ(problemsOf("one").find("everywhere"), std::string::npos) << problemsOf("one");
}

// Two trees' results of one name are two cards, each named as given and
// each with its own thumbnail.
TEST(Sheet, TwoTreesKeepTheirOwnThumbnails) {
    ScratchDir dir;
    const fs::path one = dir.path / "run1" / "out", two = dir.path / "run2" / "out";
    fs::create_directories(one);
    fs::create_directories(two);
    writeFile(one / "hero.qiv", qivFile(1, 1, Bytes("\0\0\xff\xff", 4)));  // red
    writeFile(two / "hero.qiv", qivFile(1, 1, Bytes("\xff\0\0\xff", 4)));  // blue
    const ToolResult r = runQivtool({"sheet", one.string(), two.string(), "-o", (dir.path / "sheet.html").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("2 thumbnails made"), std::string::npos) << r.out;
    const std::string page = readFile(dir.path / "sheet.html");
    for (const fs::path& result : {one / "hero.qiv", two / "hero.qiv"}) {
        // The name as the page's data holds it, a JSON string.
        std::string name = "\"";
        for (const char c : result.string()) name += c == '\\' ? std::string("\\\\") : std::string(1, c);
        EXPECT_NE(page.find(name + "\""), std::string::npos) << name;
    }
    std::vector<Bytes> thumbnails;
    std::istringstream index(readFile(dir.path / "sheet_files" / "index.txt"));
    for (std::string line; std::getline(index, line);)
        thumbnails.push_back(readFile(dir.path / "sheet_files" / (line.substr(0, line.find(' ')) + ".png")));
    ASSERT_EQ(thumbnails.size(), 2u);
    EXPECT_NE(thumbnails[0], thumbnails[1]) << "one thumbnail for both";
}

// A result whose rows another tool turned the other way is marked upside
// down from what it and its record hold: not its copy (whose stamps
// changed), and wherever the sheet runs (the record's paths are the
// converting run's).
TEST(Sheet, UpsideDownIsToldFromTheResultAndItsRecord) {
    ScratchDir dir;
    fs::create_directories(dir.path / "art");
    Bytes rows;
    for (int y = 0; y < 3; ++y) rows += Bytes(4 * 3, static_cast<char>(0x30 * y + 0x10));
    Bytes top = tgaFile(2, 24, 4, 3, rows);
    top[17] = static_cast<char>(top[17] | 0x20);  // stored top row first
    writeFile(dir.path / "art" / "top.tga", top);
    const std::string here = "cd '" + dir.path.string() + "' &&";
    ASSERT_EQ(runQivtool({"convert", "art", "--out-dir", "out"}, here).status, 0);
    fs::copy(dir.path / "out", dir.path / "copy", fs::copy_options::recursive);
    // qivconv keeps the rows as stored: the picture's top row last.
    runTool({"0", "0", (dir.path / "out" / "top.qiv").string(), "TGA", "#" + (dir.path / "art" / "top.tga").string(),
             "<NOONE>", "#", "0"});
    const fs::path page = dir.path / "sheet.html";
    const ToolResult r = runQivtool({"sheet", (dir.path / "out").string(), (dir.path / "copy").string(), "-o", page.string()},
                                    "cd / &&");
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(readFile(page));
    int marked = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("upside down: written since by another tool") == std::string::npos) continue;
        ++marked;
        EXPECT_NE(line.find((dir.path / "out" / "top.qiv").string()), std::string::npos) << line;
    }
    EXPECT_EQ(marked, 1);
}

// What a tree holds that is no result gets a card that says so, and a link
// that leads out of the tree is not followed; one inside it is.
TEST(Sheet, WhatIsNoResultGetsACard) {
    ScratchDir dir;
    const fs::path out = dir.path / "out";
    fs::create_directories(out / "sub");
    const Bytes red = qivFile(1, 1, Bytes("\0\0\xff\xff", 4));
    writeFile(out / "sub" / "in.qiv", red);
    writeFile(dir.path / "elsewhere.qiv", red);
    ASSERT_EQ(mkfifo((out / "pipe.qiv").c_str(), 0644), 0);
    fs::create_symlink(dir.path / "nothing", out / "dangling.qiv");
    fs::create_directory_symlink(dir.path, out / "folder");
    fs::create_symlink(dir.path / "elsewhere.qiv", out / "outside.qiv");
    fs::create_symlink("sub/in.qiv", out / "inside.qiv");
    const fs::path page = dir.path / "sheet.html";
    const ToolResult r = runQivtool({"sheet", out.string(), "-o", page.string()}, "", "timeout 60");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("a sheet of 6 results, 4 with problems, 2 thumbnails made"), std::string::npos) << r.out;
    const std::string text = readFile(page);
    const auto cardOf = [&](const std::string& name) {
        const std::size_t at = text.find("{\"name\": \"" + (out / name).string() + "\"");
        return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
    };
    EXPECT_NE(cardOf("pipe.qiv").find("not a regular file"), std::string::npos);
    EXPECT_NE(cardOf("dangling.qiv").find("a broken symbolic link"), std::string::npos);
    EXPECT_NE(cardOf("folder").find("a symbolic link to a folder: not followed"), std::string::npos);
    const std::string outside = cardOf("outside.qiv");
    EXPECT_NE(outside.find("a symbolic link that leads out of " + out.string() + ": not followed"), std::string::npos)
        << outside;
    EXPECT_NE(outside.find("\"thumb\": \"\""), std::string::npos) << "no thumbnail of a file outside";
    EXPECT_NE(cardOf("inside.qiv").find("\"problems\": []"), std::string::npos);
}

// Each problem says what is so: a TGA made red first by --order is no BMP,
// one result is "1 result", and a header's length field that is wrong
// while the file's length is right is named with both lengths.
TEST(Sheet, ProblemTextsAreTrue) {
    ScratchDir dir;
    const fs::path art = dir.path / "art", out = dir.path / "out";
    fs::create_directories(art / "blue");
    fs::create_directories(art / "red");
    writeFile(art / "blue" / "a.tga", tgaFile(2, 24, 2, 2, Bytes(12, '\x10')));
    writeFile(art / "red" / "b.tga", tgaFile(2, 24, 2, 2, Bytes(12, '\x20')));
    ASSERT_EQ(runQivtool({"convert", (art / "blue").string(), "--out-dir", out.string()}).status, 0);
    ASSERT_EQ(runQivtool({"convert", (art / "red").string(), "--out-dir", out.string(), "--order", "rgba"}).status, 0);
    Bytes wrong = qivFile(1, 1, "\x01\x02\x03\xff");
    wrong[3] = '\x09';  // the length field: 9 bytes of pixels, for 4
    writeFile(out / "field.qiv", wrong);
    const fs::path page = dir.path / "sheet.html";
    ASSERT_EQ(runQivtool({"sheet", out.string(), "-o", page.string()}).status, 0);
    const std::string text = readFile(page);
    EXPECT_EQ(text.find("(its picture a BMP)"), std::string::npos);
    EXPECT_NE(text.find("red first, beside 1 result blue first"), std::string::npos);
    EXPECT_NE(text.find("its header's length field says 9 bytes of pixels, its 1 x 1 pixels 4"), std::string::npos);
    EXPECT_EQ(text.find("its length is not its header's"), std::string::npos) << "its length is right";
}

// A name that is not UTF-8 reaches the page as a visible escape, which a
// browser shows (a lone surrogate there ended Chromium's --dump-dom).
TEST(Sheet, ANameNotInUtf8IsShownEscaped) {
    ScratchDir dir;
    const fs::path out = dir.path / "out";
    fs::create_directories(out);
    writeFile(out / "non\xffutf8.qiv", qivFile(1, 1, Bytes("\0\0\xff\xff", 4)));
    const fs::path page = dir.path / "sheet.html";
    ASSERT_EQ(runQivtool({"sheet", out.string(), "-o", page.string()}).status, 0);
    EXPECT_NE(readFile(page).find("non\\\\udcffutf8.qiv"), std::string::npos) << "the escape as text in the data";
    if (!haveChromium()) GTEST_SKIP() << "no chromium here";
    const std::string shown = dom(page, "");
    EXPECT_NE(shown.find(">" + out.string() + "/non\\udcffutf8.qiv<"), std::string::npos) << shown.substr(0, 3000);
}

// The page's policy lets only its own script run (a script put into it
// otherwise, as a broken escape would, does not) and its thumbnails load.
TEST(Sheet, OnlyThePagesOwnScriptRuns) {
    if (!haveChromium()) GTEST_SKIP() << "no chromium here";
    ScratchDir dir;
    const fs::path out = dir.path / "out";
    fs::create_directories(out);
    writeFile(out / "a.qiv", qivFile(1, 1, Bytes("\0\0\xff\xff", 4)));
    const fs::path page = dir.path / "sheet.html";
    ASSERT_EQ(runQivtool({"sheet", out.string(), "-o", page.string()}).status, 0);
    std::string text = readFile(page);
    const std::size_t end = text.rfind("</body>");
    ASSERT_NE(end, std::string::npos);
    text.insert(end, "<script>document.body.dataset.injected = '1';</script><img src=\"https://example.invalid/x.png\">");
    writeFile(page, text);
    const std::string shown = dom(page, "");
    EXPECT_NE(shown.find("data-ready=\"1\""), std::string::npos) << "the page's own script ran";
    EXPECT_EQ(shown.find("data-injected"), std::string::npos) << "a script put into the page ran";
}

// A result made again at its size and in its order gets a new thumbnail:
// what the earlier sheet made is reused only for the same file as it was.
TEST(Sheet, AResultMadeAgainAtItsSizeGetsANewThumbnail) {
    ScratchDir dir;
    const fs::path art = dir.path / "art", out = dir.path / "out", page = dir.path / "sheet.html";
    fs::create_directories(art);
    writeFile(art / "a.tga", tgaFile(2, 24, 2, 2, Bytes(12, '\x10')));
    ASSERT_EQ(runQivtool({"convert", art.string(), "--out-dir", out.string()}).status, 0);
    ASSERT_EQ(runQivtool({"sheet", out.string(), "-o", page.string()}).status, 0);
    writeFile(art / "a.tga", tgaFile(2, 24, 2, 2, Bytes(12, '\x90')));
    ASSERT_EQ(runQivtool({"convert", art.string(), "--out-dir", out.string()}).status, 0);
    const ToolResult r = runQivtool({"sheet", out.string(), "-o", page.string()});
    EXPECT_NE(r.out.find(", 1 thumbnail made"), std::string::npos) << r.out;
    std::istringstream index(readFile(dir.path / "sheet_files" / "index.txt"));
    std::string line;
    ASSERT_TRUE(std::getline(index, line));
    const Bytes png = readFile(dir.path / "sheet_files" / (line.substr(0, line.find(' ')) + ".png"));
    int width = 0, height = 0, channels = 0;
    stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()), static_cast<int>(png.size()),
                                            &width, &height, &channels, 4);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(pixels[0], 0x90) << "the earlier picture's thumbnail";
    stbi_image_free(pixels);
}

#ifndef _WIN32
// A result's path that holds "</script>" (a folder "<" and a file
// "script>...") stays data: the page closes only its own two scripts.
TEST(Sheet, ANameCannotEndThePagesScript) {
    ScratchDir dir;
    const fs::path out = dir.path / "out";
    fs::create_directories(out / "<");
    writeFile(out / "<" / "script><script>document.title='run'<.qiv", qivFile(1, 1, "\x01\x02\x03\xff"));
    ASSERT_EQ(runQivtool({"sheet", out.string(), "-o", (dir.path / "sheet.html").string()}).status, 0);
    const std::string page = readFile(dir.path / "sheet.html");
    EXPECT_EQ(count(page, "</script>"), 2u) << page.substr(0, 3000);
    EXPECT_NE(page.find("\\u003c/script>"), std::string::npos) << "the name is in the page, escaped";
}

// The record is only read: another user's read-only copy still tells the
// cards what it knows (a BMP's order, its picture), and a record that
// cannot be read is said, not passed over.
TEST(Sheet, TheRecordIsReadWithoutWritingIt) {
    ScratchDir dir;
    const fs::path art = dir.path / "art", out = dir.path / "out", page = dir.path / "page";
    fs::create_directories(art);
    fs::create_directories(page);
    writeFile(art / "pic.bmp", bmpFile(infoHeader(1, 1, 24, 0) + Bytes("\x10\x20\x30\0", 4), 40));
    ASSERT_EQ(runQivtool({"convert", art.string(), "--out-dir", out.string()}).status, 0);
    const std::vector<std::string> sheet = {"sheet", out.string(), "-o", (page / "sheet.html").string()};
    if (geteuid() == 0) {
        fs::permissions(dir.path, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
        fs::permissions(out / ".qivtool-record.jsonl", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        fs::permissions(page, fs::perms::all);
        const ToolResult r = runQivtool(sheet, "", "setpriv --reuid=65534 --regid=65534 --clear-groups");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(readFile(page / "sheet.html").find("pic.bmp"), std::string::npos) << "what the record knows";
        EXPECT_EQ(r.err.find("cannot be read"), std::string::npos) << r.err;
    }
    fs::rename(out / ".qivtool-record.jsonl", dir.path / "record");
    fs::create_symlink(dir.path / "record", out / ".qivtool-record.jsonl");
    const ToolResult r = runQivtool(sheet);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("qivtool sheet: the record " + (out / ".qivtool-record.jsonl").string() +
                         " cannot be read: a symbolic link"),
              std::string::npos)
        << r.err;
}
#endif

TEST(Sheet, AMixedTreeInABrowser) {
    if (!haveChromium()) GTEST_SKIP() << "no chromium here";
    ScratchDir dir;
    const fs::path art = dir.path / "art", out = dir.path / "out";
    fs::create_directories(art);
    // 32 x 32: red as a TGA (blue, green, red bytes) and as a BMP (rows
    // padded), a white at half alpha, a picture whose mask is all 0.
    const Bytes redBgr = [] {
        Bytes b;
        for (int i = 0; i < 32 * 32; ++i) b += Bytes("\x00\x00\xff", 3);
        return b;
    }();
    writeFile(art / "red.tga", tgaFile(2, 24, 32, 32, redBgr));
    writeFile(art / "green.tga", tgaFile(2, 24, 32, 32, Bytes(32 * 32 * 3, '\x40')));
    writeFile(art / "redbmp.bmp", bmpFile(infoHeader(32, 32, 24, 0) + redBgr, 40));
    Bytes half;
    for (int i = 0; i < 32 * 32; ++i) half += Bytes("\xff\xff\xff\x80", 4);
    writeFile(art / "half.tga", tgaFile(2, 32, 32, 32, half));
    writeFile(art / "clear.tga", tgaFile(2, 24, 32, 32, Bytes(32 * 32 * 3, '\x70')));
    writeFile(art / "clear_a.tga", tgaFile(3, 8, 32, 32, Bytes(32 * 32, '\0')));
    writeFile(art / "lone_a.tga", tgaFile(3, 8, 32, 32, Bytes(32 * 32, '\x60')));
    // Stored top row first, converted by qivtool, then written over by
    // qivconv, which keeps such rows as stored.
    Bytes rows;  // each row its own grey, so that the rows' order shows
    for (int y = 0; y < 32; ++y) rows += Bytes(32 * 3, static_cast<char>(y * 4));
    Bytes top = tgaFile(2, 24, 32, 32, rows);
    top[17] = static_cast<char>(top[17] | 0x20);
    writeFile(art / "top.tga", top);
    // Pairs under _a except the lone mask, which becomes a result of its own
    // when converted alone.
    ASSERT_EQ(runQivtool({"convert", art.string(), "--out-dir", out.string(), "--mask-suffix", "_a"}).status, 1);
    ASSERT_EQ(runQivtool({"convert", (art / "lone_a.tga").string(), "-o", (out / "lone_a.qiv").string()}).status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    runTool({"0", "0", (out / "top.qiv").string(), "TGA", "#" + (art / "top.tga").string(), "<NOONE>", "#", "0"});
    writeFile(out / "cut.qiv", qivFile(4, 4, Bytes(20, '\x01')));  // 16 pixels announced, 5 there

    const fs::path page = dir.path / "sheet.html";
    const ToolResult r = runQivtool({"sheet", out.string(), "-o", page.string(), "--mask-suffix", "_a"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir.path / "sheet_files" / "index.txt"));

    EXPECT_NE(r.out.find("a sheet of 8 results, 5 with problems, 7 thumbnails made"), std::string::npos) << r.out;
    // Again: only what changed gets a new thumbnail.
    EXPECT_NE(runQivtool({"sheet", out.string(), "-o", page.string(), "--mask-suffix", "_a"}).out.find(", 0 thumbnails made"),
              std::string::npos);
    writeFile(out / "green.qiv", qivFile(1, 1, "\x01\x02\x03\xff"));
    EXPECT_NE(runQivtool({"sheet", out.string(), "-o", page.string(), "--mask-suffix", "_a"}).out.find(", 1 thumbnail made"),
              std::string::npos);

    std::string console;
    const std::string all = dom(page, "", &console);
    EXPECT_NE(all.find("data-ready=\"1\""), std::string::npos) << all.substr(0, 2000);
    EXPECT_EQ(all.find("data-errors"), std::string::npos) << "the script raised an error";
    EXPECT_EQ(console, "") << "the console";
    // Every thumbnail the page shows is there.
    std::size_t sources = 0;
    const std::string source = " src=\"sheet_files/";
    for (std::size_t at = all.find(source); at != std::string::npos; at = all.find(source, at + 1), ++sources) {
        const std::size_t from = at + 6;
        const std::string file = all.substr(from, all.find('"', from) - from);
        EXPECT_TRUE(fs::exists(dir.path / file)) << file;
    }
    EXPECT_EQ(sources, 7u) << "a thumbnail for each result but the one cut short";
    EXPECT_EQ(count(all, "class=\"card"), 8u);
    for (const char* mark : {"its alpha is 0 everywhere, though a mask was given", "a mask converted as a picture",
                             "red first (its picture a BMP), beside", "upside down: written since by another tool",
                             "its length is not its header's"})
        EXPECT_NE(all.find(mark), std::string::npos) << mark;
    // Filtered to problems: exactly the five marked cards are on the page.
    const std::string problems = dom(page, "#problems");
    EXPECT_EQ(count(problems, "class=\"card"), 5u);
    EXPECT_EQ(count(problems, "class=\"card problem"), 5u);

    // Red thumbnails, from a blue-first TGA result and a red-first BMP one,
    // and nothing blue; the checkerboard through the half-transparent white.
    EXPECT_GE(pixelsNear(page, "", 255, 0, 0), 2 * 32 * 32 - 64);
    EXPECT_EQ(pixelsNear(page, "", 0, 0, 255), 0);
    EXPECT_GE(pixelsNear(page, "", 204, 204, 204), 200) << "white at half alpha over the checkerboard's grey";
    EXPECT_GE(pixelsNear(page, "", 255, 255, 255), 200);
    // The full view of the BMP's result: red.
    EXPECT_GE(pixelsNear(page, "#view=" + (out / "redbmp.qiv").string(), 255, 0, 0), 32 * 32 - 64);
}

// The full view: fitted to the window, so that both ends of a wide result
// show; with alpha off, the colour channels exactly as stored, even where
// the alpha is 0 or nearly (a browser drawing them with their alpha loses
// them).
TEST(Sheet, TheFullViewShowsEveryPixelAndTheStoredColours) {
    if (!haveChromium()) GTEST_SKIP() << "no chromium here";
    ScratchDir dir;
    const fs::path out = dir.path / "out";
    fs::create_directories(out);
    const auto repeated = [](const Bytes& pixel, std::size_t n) {
        Bytes b;
        for (std::size_t i = 0; i < n; ++i) b += pixel;
        return b;
    };
    // Blue, green, red, alpha as stored.
    writeFile(out / "clear.qiv", qivFile(32, 32, repeated(Bytes("\x70\x70\x70\x00", 4), 32 * 32)));
    writeFile(out / "faint.qiv", qivFile(300, 300, repeated(Bytes("\x32\x64\xc8\x03", 4), 300 * 300)));
    Bytes row = repeated(Bytes("\x14\x14\xdc\xff", 4), 64) + repeated(Bytes("\x80\x80\x80\xff", 4), 2048 - 128) +
                repeated(Bytes("\x14\xdc\x14\xff", 4), 64);
    writeFile(out / "wide.qiv", qivFile(2048, 64, repeated(row, 64)));
    const fs::path page = dir.path / "sheet.html";
    const ToolResult r = runQivtool({"sheet", out.string(), "-o", page.string()});
    ASSERT_EQ(r.status, 0) << r.err;

    EXPECT_GE(pixelsNear(page, "#view=" + (out / "wide.qiv").string(), 220, 20, 20), 400) << "its left end";
    EXPECT_GE(pixelsNear(page, "#view=" + (out / "wide.qiv").string(), 20, 220, 20), 400) << "its right end";
    // Fitted, 32 x 32 fills most of the window (1000 x 1400).
    EXPECT_GE(pixelsNear(page, "#colours=" + (out / "clear.qiv").string(), 0x70, 0x70, 0x70), 500000);
    EXPECT_LT(pixelsNear(page, "#view=" + (out / "clear.qiv").string(), 0x70, 0x70, 0x70), 1000) << "alpha on: the checkerboard";
    EXPECT_GE(pixelsNear(page, "#colours=" + (out / "faint.qiv").string(), 200, 100, 50), 500000);
    // The link the page keeps in its address for a view opened from it.
    const std::string viewed = dom(page, "#colours=" + (out / "faint.qiv").string());
    EXPECT_NE(viewed.find(">alpha on<"), std::string::npos);
    EXPECT_NE(viewed.find("fit, "), std::string::npos);
}

}  // namespace
#endif
