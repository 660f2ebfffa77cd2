// The frame of a run: report, beep and pause, driven without a terminal.
#include "qivconv/run.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

// What the fake hooks saw during one run. All hooks append to the same log, so a test can compare
// the order of calls across hooks and not just their number.
struct Calls {
    std::vector<std::string> log;  // "clear", "beep <ms>", "pause"
    std::vector<int> frequencies;
};
// The hooks are plain functions with no context argument, so they reach the log through this
// pointer. It is set only while run() executes; a fake called outside it would dereference null.
Calls* calls = nullptr;

void fakeClear(std::FILE*) { calls->log.push_back("clear"); }
void fakeBeep(int hz, int ms) {
    calls->frequencies.push_back(hz);
    calls->log.push_back("beep " + std::to_string(ms));
}
void fakeBox(const char* text) { calls->log.push_back(std::string("box ") + text); }
void fakePause(std::FILE* report) {
    // Everything printed before the pause must already be in the file, not
    // waiting in the stream's buffer.
    struct stat info;
    // ftell counts bytes still in the stream's buffer, while st_size counts only those already
    // handed to the system, so the two agree only after a flush. A failing fstat counts as not
    // flushed.
    const bool flushed = fstat(fileno(report), &info) == 0 && info.st_size == std::ftell(report);
    calls->log.push_back(flushed ? "pause" : "pause before flush");
}

struct RunResult {
    std::string report;
    Calls calls;
    int status;
};

// Runs the converter once with fake hooks and collects its report, calls and status. The arguments
// start at argv[1], since storage puts a program name first.
RunResult run(std::vector<std::string> args) {
    RunResult result;
    calls = &result.calls;
    std::FILE* out = std::tmpfile();
    std::vector<std::string> storage = {"qivconv"};
    storage.insert(storage.end(), args.begin(), args.end());
    // These pointers refer into the strings of storage, so storage must not grow or change once
    // they are taken. The closing null is not counted in argc.
    std::vector<char*> argv;
    for (std::string& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);

    RunHooks hooks;
    hooks.report = out;
    hooks.clearConsole = fakeClear;
    hooks.beep = fakeBeep;
    hooks.pause = fakePause;
    hooks.showError = fakeBox;
    result.status = runConverter(static_cast<int>(storage.size()), argv.data(), hooks);

    std::fflush(out);
    // A stream last written to must be repositioned before it is read, and the report starts at
    // byte 0.
    std::rewind(out);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) result.report.append(buffer, n);
    std::fclose(out);
    calls = nullptr;
    return result;
}

const std::string kTitle = "QIV Image Converter\n";
const std::string kFailed = "\n ERROR: Not converted!\n\n";

TEST(Run, NoArgumentsNeitherBeepsNorPauses) {
    RunResult r = run({});
    EXPECT_EQ(r.report, kTitle + "| ERROR: Too few arguments!\n" + kFailed);
    EXPECT_EQ(r.calls.log, std::vector<std::string>{"clear"});
    EXPECT_EQ(r.status, 1);
}

// The lone "1" is the first argument, so the run pauses, and also the last, so the beep lasts 1
// ms.
TEST(Run, SingleArgumentIsBothPauseFlagAndBeepLength) {
    RunResult r = run({"1"});
    EXPECT_EQ(r.report, kTitle + "| ERROR: Too few arguments!\n" + kFailed);
    EXPECT_EQ(r.calls.log, (std::vector<std::string>{"clear", "beep 1", "pause"}));
    EXPECT_EQ(r.calls.frequencies, std::vector<int>{2000});
}

// Nine arguments, one more than a conversion takes: the beep length is the last one, 77, not the
// eighth, 300.
TEST(Run, TooManyArgumentsBeepForTheLastOne) {
    RunResult r = run({"0", "0", "out.qiv", "TGA", "#a.tga", "TGA", "#b.tga", "300", "77"});
    EXPECT_EQ(r.report, kTitle + "| ERROR: Too many arguments!\n" + kFailed);
    EXPECT_EQ(r.calls.log, (std::vector<std::string>{"clear", "beep 77"}));
}

// 301 gives 150 after a success, by integer division, but stays 301 after a failure.
TEST(Run, BeepIsHalvedOnlyAfterSuccess) {
    ScratchDir dir;
    writeFile(dir / "a.tga", tgaFile(2, 24, 1, 1, "\x10\x20\x30"));
    RunResult ok = run({"0", "0", dir / "a.qiv", "TGA", "#" + (dir / "a.tga"), "<NOONE>", "#", "301"});
    EXPECT_NE(ok.report.find("\n DONE: Convert Successful!\n\n"), std::string::npos) << ok.report;
    EXPECT_EQ(ok.calls.log, (std::vector<std::string>{"clear", "beep 150"}));
    // The status is 1 after a success too, so it cannot tell the outcomes apart; the report does.
    EXPECT_EQ(ok.status, 1);

    // A fractional first argument such as 2.5 also turns the pause on.
    RunResult failed = run({"2.5", "0", dir / "b.qiv", "TGA", "#" + (dir / "missing.tga"), "<NOONE>", "#", "301"});
    EXPECT_NE(failed.report.find(kFailed), std::string::npos);
    EXPECT_EQ(failed.calls.log, (std::vector<std::string>{"clear", "beep 301", "pause"}));

    // Rounding goes toward zero: -7.9 ends as -3, where rounding down would give -4. A negative
    // length still reaches the hook.
    RunResult negative = run({"0", "0", dir / "c.qiv", "TGA", "#" + (dir / "a.tga"), "<NOONE>", "#", "-7.9"});
    EXPECT_EQ(negative.calls.log, (std::vector<std::string>{"clear", "beep -3"}));
}

// A BMP that is not read shows the reader's message (a box on Windows), a
// TGA none; the report goes on as always.
TEST(Run, ABmpNotReadShowsTheReadersMessage) {
    ScratchDir dir;
    writeFile(dir / "bad.bmp", "BM not a bitmap at all");
    writeFile(dir / "bad.tga", "not a picture either");
    RunResult bmp = run({"0", "0", dir / "a.qiv", "BMP", "#" + (dir / "bad.bmp"), "<NOONE>", "#", "0"});
    // The box comes before the beep, and a length of 0 still calls the beep hook.
    EXPECT_EQ(bmp.calls.log, (std::vector<std::string>{"clear", "box Unknown DIB file format.", "beep 0"}));
    EXPECT_NE(bmp.report.find("| Image: File does not loaded!\n"), std::string::npos) << bmp.report;
    RunResult tga = run({"0", "0", dir / "a.qiv", "TGA", "#" + (dir / "bad.tga"), "<NOONE>", "#", "0"});
    EXPECT_EQ(tga.calls.log, (std::vector<std::string>{"clear", "beep 0"}));
}

// Each '*' in a path becomes a space and the image path loses its leading '#'. Types are echoed as
// given and matched by case: "tga" is unavailable here, though "TGA" converts above.
TEST(Run, EchoesDecodedOptions) {
    RunResult r = run({"0", "abc", "/no*such/dir*x/out.qiv", "tga", "#my*pics/a.tga", "PNG", "", "0"});
    EXPECT_EQ(r.report, kTitle +
                            "| Convert options\n"
                            "-| Compress method:\tabc\n"
                            "-| Result file path:\t/no such/dir x/out.qiv\n"
                            "-| Image type:\t\ttga\n"
                            "-| Image path:\t\tmy pics/a.tga\n"
                            "-| Mask type:\t\tPNG\n"
                            "-| Mask path:\t\t\n"
                            "| Image: Unavailable format\n"
                            "| Mask: Unavailable format\n" +
                            kFailed);
}

}  // namespace
