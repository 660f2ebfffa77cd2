// Windows: the file named is the file used, whatever its characters and
// length, and a result that another program holds open is left alone.
#ifdef _WIN32

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <vector>

#include "fixtures.h"
#include "platform/console.h"
#include "platform/console_win32.h"
#include "platform/wide_path.h"
#include "tool_runner.h"

namespace fs = std::filesystem;

namespace {

std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

const Bytes kPicture = tgaFile(2, 24, 1, 1, "\x10\x20\x30");
const Bytes kLookAlike = tgaFile(2, 24, 1, 1, "\x77\x77\x77");
const Bytes kExpected = qivFile(1, 1, "\x10\x20\x30\xff");
const std::string kDone = "\r\n DONE: Convert Successful!\r\n\r\n";
const std::string kCannotCreate = "| ERROR: Cannot create file!\r\n\r\n ERROR: Not converted!\r\n\r\n";

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(WindowsFiles, NamesOfAnyCharacters) {
    const struct {
        const wchar_t* stem;
        const wchar_t* lookAlike;  // what a best-fit mapping would make of it
        const char* echo;          // the stem as the report shows it in code page 1252
    } cases[] = {
        {L"Gy\u0151r", L"Gyor", "Gy?r"},
        {L"\u041c\u043e\u0441\u043a\u0432\u0430", L"??????", "??????"},
        {L"caf\u00e9", L"cafe", "caf\xe9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.echo);
        ScratchDir dir;
        const fs::path picture = dir.path / (std::wstring(c.stem) + L".tga");
        const fs::path result = dir.path / (std::wstring(c.stem) + L".qiv");
        writeFile(picture, kPicture);
        // A look-alike picture and result, which must stay untouched
        // ("?" cannot be in a name: there the look-alike is the plain one).
        const bool lookAlikeCanExist = std::wstring(c.lookAlike).find(L'?') == std::wstring::npos;
        const fs::path otherPicture = dir.path / (std::wstring(c.lookAlike) + L".tga");
        const fs::path otherResult = dir.path / (std::wstring(c.lookAlike) + L".qiv");
        if (lookAlikeCanExist) {
            writeFile(otherPicture, kLookAlike);
            writeFile(otherResult, "untouched");
        }
        ToolResult r = runTool({"0", "0", utf8(result), "TGA", "#" + utf8(picture), "<NOONE>", "#", "0"});
        EXPECT_TRUE(endsWith(r.out, kDone)) << r.out;
        EXPECT_EQ(readFile(result), kExpected);
        if (lookAlikeCanExist) {
            EXPECT_EQ(readFile(otherResult), "untouched");
            EXPECT_EQ(readFile(otherPicture), kLookAlike);
        }
        if (GetACP() == 1252) {
            EXPECT_NE(r.out.find(std::string(c.echo) + ".tga\r\n"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find(std::string(c.echo) + ".qiv\r\n"), std::string::npos) << r.out;
        }
    }
}

// The leading character of a source path is one whole character, whatever
// it is: the rest is the path.
TEST(WindowsFiles, LeadingCharacterOfAnyKind) {
    ScratchDir dir;
    writeFile(dir.path / "a.tga", kPicture);
    for (const char* lead : {"#", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
        SCOPED_TRACE(lead);
        fs::remove(dir.path / "out.qiv");
        ToolResult r = runTool({"0", "0", dir / "out.qiv", "TGA", lead + (dir / "a.tga"), "<NOONE>", lead, "0"});
        EXPECT_TRUE(endsWith(r.out, kDone)) << r.out;
        EXPECT_EQ(readFile(dir.path / "out.qiv"), kExpected);
    }
}

// Makes every folder of a path beyond the plain form's length.
void makeFolders(const fs::path& folder) {
    std::wstring prefixed = L"\\\\?\\" + fs::absolute(folder).wstring();
    for (std::size_t at = 7; (at = prefixed.find(L'\\', at + 1)) != std::wstring::npos;)
        CreateDirectoryW(prefixed.substr(0, at).c_str(), nullptr);
    CreateDirectoryW(prefixed.c_str(), nullptr);
}

Bytes readLong(const fs::path& path) { return readFile(L"\\\\?\\" + fs::absolute(path).wstring()); }

TEST(WindowsFiles, LongPaths) {
    ScratchDir dir;
    writeFile(dir.path / "a.tga", kPicture);
    const std::size_t base = fs::absolute(dir.path).wstring().size();
    for (std::size_t length : {250u, 259u, 300u, 400u}) {
        SCOPED_TRACE(length);
        // Folders of up to 100 characters, then the name to the length wanted.
        fs::path folder = dir.path;
        std::size_t used = base;
        while (length - used > 120) {
            folder /= std::wstring(100, L'f');
            used += 101;
        }
        makeFolders(folder);
        const fs::path result = folder / (std::wstring(length - used - 5, L'n') + L".qiv");
        ASSERT_EQ(fs::absolute(result).wstring().size(), length);
        ToolResult r = runTool({"0", "0", utf8(result), "TGA", "#" + utf8(dir.path / "a.tga"), "<NOONE>", "#", "0"});
        EXPECT_TRUE(endsWith(r.out, kDone)) << r.out;
        EXPECT_EQ(readLong(result), kExpected);
    }
}

// A short relative name under a deep current folder is a long path: the
// length of the full path decides.
TEST(WindowsFiles, ShortNameInADeepFolder) {
    ScratchDir dir;
    writeFile(dir.path / "a.tga", kPicture);
    const std::size_t base = fs::absolute(dir.path).wstring().size();
    ASSERT_LT(base, 200u);
    const fs::path folder = dir.path / std::wstring(230 - base - 1, L'd');  // 230 characters in all
    makeFolders(folder);
    const std::wstring name = std::wstring(40, L'n') + L".qiv";
    wchar_t previous[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, previous);
    ASSERT_TRUE(SetCurrentDirectoryW(folder.wstring().c_str()));
    EXPECT_EQ(widePath(utf8(name).c_str()).rfind(L"\\\\?\\", 0), 0u);
    ToolResult r = runTool({"0", "0", utf8(name), "TGA", "#" + utf8(dir.path / "a.tga"), "<NOONE>", "#", "0"});
    SetCurrentDirectoryW(previous);
    EXPECT_TRUE(endsWith(r.out, kDone)) << r.out;
    EXPECT_EQ(readLong(folder / name), kExpected);
}

TEST(WindowsFiles, ResultHeldOpenOrUnnamed) {
    ScratchDir dir;
    writeFile(dir.path / "a.tga", kPicture);
    writeFile(dir.path / "out.qiv", "earlier");
    for (DWORD share : {DWORD{0}, DWORD{FILE_SHARE_READ}, DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE}}) {
        SCOPED_TRACE(share);
        HANDLE viewer = CreateFileW((dir.path / "out.qiv").wstring().c_str(), GENERIC_READ, share, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(viewer, INVALID_HANDLE_VALUE);
        ToolResult r = runTool({"0", "0", dir / "out.qiv", "TGA", "#" + (dir / "a.tga"), "<NOONE>", "#", "0"});
        CloseHandle(viewer);
        EXPECT_TRUE(endsWith(r.out, kCannotCreate)) << r.out;
        EXPECT_EQ(readFile(dir.path / "out.qiv"), "earlier");
    }
    ToolResult r = runTool({"0", "0", "", "TGA", "#" + (dir / "a.tga"), "<NOONE>", "#", "0"});
    EXPECT_TRUE(endsWith(r.out, kCannotCreate)) << r.out;
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(dir.path)) entries += entry.is_regular_file();
    EXPECT_EQ(entries, 2u) << "nothing is left beside the result";
}

TEST(WindowsFiles, ReplacingKeepsLinksAndAttributes) {
    ScratchDir dir;
    writeFile(dir.path / "a.tga", kPicture);
    const std::wstring result = (dir.path / "out.qiv").wstring();
    const std::wstring other = (dir.path / "other.qiv").wstring();

    // A second hard link sees the new content.
    writeFile(dir.path / "out.qiv", "earlier");
    ASSERT_TRUE(CreateHardLinkW(other.c_str(), result.c_str(), nullptr));
    ToolResult linked = runTool({"0", "0", dir / "out.qiv", "TGA", "#" + (dir / "a.tga"), "<NOONE>", "#", "0"});
    EXPECT_TRUE(endsWith(linked.out, kDone)) << linked.out;
    EXPECT_EQ(readFile(dir.path / "other.qiv"), kExpected);
    DeleteFileW(other.c_str());

    // Hidden and system attributes stay (where the file system keeps them).
    if (SetFileAttributesW(result.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM) &&
        (GetFileAttributesW(result.c_str()) & FILE_ATTRIBUTE_HIDDEN)) {
        ToolResult hidden = runTool({"0", "0", dir / "out.qiv", "TGA", "#" + (dir / "a.tga"), "<NOONE>", "#", "0"});
        EXPECT_TRUE(endsWith(hidden.out, kDone)) << hidden.out;
        EXPECT_EQ(readFile(dir.path / "out.qiv"), kExpected);
        const DWORD attributes = GetFileAttributesW(result.c_str());
        EXPECT_EQ(attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
                  DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM});
        SetFileAttributesW(result.c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(dir.path)) entries += entry.is_regular_file();
    EXPECT_EQ(entries, 2u) << "nothing is left beside the result";
}

// A result path that names the picture by another spelling, another letter
// case or a hard link is refused, the picture untouched.
TEST(WindowsFiles, NeverASource) {
    for (const char* result : {"a.tga", "A.TGA", "sub\\..\\a.tga", "hard.qiv"}) {
        SCOPED_TRACE(result);
        ScratchDir dir;
        writeFile(dir.path / "a.tga", kPicture);
        fs::create_directory(dir.path / "sub");
        ASSERT_TRUE(CreateHardLinkW((dir.path / "hard.qiv").wstring().c_str(), (dir.path / "a.tga").wstring().c_str(),
                                    nullptr));
        ToolResult r = runTool({"0", "0", dir / result, "TGA", "#" + (dir / "a.tga"), "<NOONE>", "#", "0"});
        EXPECT_TRUE(endsWith(r.out, kCannotCreate)) << r.out;
        EXPECT_EQ(readFile(dir.path / "a.tga"), kPicture);
    }
}

bool holdsTemporaryFile(const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().wstring().rfind(L"~qivconv-", 0) == 0) return true;
    return false;
}

// A run killed in the middle of its write leaves the earlier result and no
// temporary file.
TEST(WindowsFiles, KilledLeavesNothingBehind) {
    ScratchDir dir;
    writeFile(dir.path / "a.tga", tgaFile(2, 32, 4096, 4096, Bytes(4096u * 4096u * 4u, 'p')));
    bool caught = false;
    for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
        writeFile(dir.path / "out.qiv", "earlier");
        std::wstring line = L"\"" + fs::path(toolPath()).wstring() + L"\" 0 0 \"" + (dir.path / "out.qiv").wstring() +
                            L"\" TGA \"#" + (dir.path / "a.tga").wstring() + L"\" <NOONE> # 0";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                                   &startup, &process));
        for (int i = 0; i < 20000 && !holdsTemporaryFile(dir.path) &&
                        WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT;
             ++i)
            Sleep(1);
        caught = TerminateProcess(process.hProcess, 9) != 0;
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD status = 0;
        GetExitCodeProcess(process.hProcess, &status);
        caught = caught && status == 9;
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        if (caught) {
            EXPECT_EQ(readFile(dir.path / "out.qiv"), "earlier");
        }
        for (int i = 0; i < 100 && holdsTemporaryFile(dir.path); ++i) Sleep(10);  // the system closes its handles
        EXPECT_FALSE(holdsTemporaryFile(dir.path));
    }
    EXPECT_TRUE(caught) << "the write was never caught in the middle";
}

// Both exes carry their version and the manifest that makes them aware of
// long paths, read back from the files as Explorer and the loader read them.
TEST(WindowsFiles, BothExesCarryVersionAndManifest) {
    for (const std::string& exe : {toolPath(), qivtoolPath()}) {
        SCOPED_TRACE(exe);
        const std::wstring path = fs::path(exe).wstring();
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
        ASSERT_GT(size, 0u);
        std::vector<char> info(size);
        ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
        wchar_t* name = nullptr;
        UINT length = 0;
        ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\OriginalFilename",
                                   reinterpret_cast<void**>(&name), &length));
        EXPECT_EQ(std::wstring(name), fs::path(exe).filename().wstring());
        HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(module, nullptr);
        HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // the manifest
        ASSERT_NE(found, nullptr);
        const char* manifest = static_cast<const char*>(LockResource(LoadResource(module, found)));
        const std::string text(manifest, SizeofResource(module, found));
        EXPECT_NE(text.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true"),
                  std::string::npos);
        EXPECT_NE(text.find("name=\"" + fs::path(exe).stem().string() + "\""), std::string::npos) << text;
        FreeLibrary(module);
    }
}

// A tree whose folders pass 300 characters is walked and mirrored whole,
// named plainly or in the \\?\ form.
TEST(WindowsFiles, DeepTreesAreWalkedAndMirrored) {
    ScratchDir dir;
    fs::path deep = dir.path / "art";
    for (int level = 0; level < 6; ++level) deep /= std::string(50, static_cast<char>('a' + level));
    std::error_code made;
    fs::create_directories(L"\\\\?\\" + deep.wstring(), made);
    ASSERT_FALSE(made) << made.message();
    ASSERT_GT(deep.wstring().size(), 300u);
    for (const char* name : {"one.tga", "two.tga"}) {
        const std::wstring file = L"\\\\?\\" + (deep / name).wstring();
        HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        WriteFile(h, kPicture.data(), static_cast<DWORD>(kPicture.size()), &written, nullptr);
        CloseHandle(h);
    }
    const fs::path relative = deep.lexically_relative(dir.path / "art");
    for (const bool prefixed : {false, true}) {
        SCOPED_TRACE(prefixed ? "\\\\?\\ form" : "plain form");
        const std::string prefix = prefixed ? "\\\\?\\" : "";
        const fs::path out = dir.path / (prefixed ? "out2" : "out");
        const ToolResult r = runQivtool({"convert", prefix + (dir.path / "art").string(), "--out-dir", prefix + out.string()});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        for (const char* name : {"one.qiv", "two.qiv"}) {
            const std::wstring result = L"\\\\?\\" + (out / relative / name).wstring();
            EXPECT_NE(GetFileAttributesW(result.c_str()), INVALID_FILE_ATTRIBUTES) << name << "\n" << r.out;
        }
    }
}

unsigned oneProcess() { return 1; }
unsigned twoProcesses() { return 2; }
unsigned noCount() { return 0; }

// A console made for the tool alone (opened from Explorer) is its own, and
// the tools then wait for a key; one shared with cmd, a script or a build
// is not, and nothing changes.
TEST(WindowsFiles, OwnConsoleOnlyWhenOpenedAlone) {
    unsigned (*const real)() = countConsoleProcesses;
    const struct {
        unsigned (*count)();
        bool own;
    } cases[] = {{oneProcess, true}, {twoProcesses, false}, {noCount, false}};
    for (const auto& c : cases) {
        countConsoleProcesses = c.count;
        EXPECT_EQ(consoleIsOwnWindow(), c.own) << c.count();
    }
    countConsoleProcesses = real;
    EXPECT_FALSE(consoleIsOwnWindow()) << "the test runs from a console it shares";
}

std::wstring shownOnConsole;
bool anyStreamIsConsole(std::FILE*) { return true; }
bool captureConsole(std::FILE*, const std::wstring& text) {
    shownOnConsole += text;
    return true;
}

// On a console, text goes as wide text, so that a name shows as it is
// whatever the console's code page; redirected, its UTF-8 bytes stay.
TEST(WindowsFiles, ConsoleTextIsWide) {
    bool (*const realIs)(std::FILE*) = streamIsConsole;
    bool (*const realWrite)(std::FILE*, const std::wstring&) = writeToConsole;
    streamIsConsole = anyStreamIsConsole;
    writeToConsole = captureConsole;
    shownOnConsole.clear();
    const bool written = writeText(stdout, "converted Gr\xc3\xbc\xc3\x9f" "e.tga \xe2\x86\x92 \xf0\x9f\x96\xbc\n");
    const std::wstring wide = shownOnConsole;
    // qivconv's report, in the ANSI code page, is shown in it too.
    shownOnConsole.clear();
    const bool report = writeCodePageText(stdout, "-| Image path:\t\tcaf\xe9.tga\n");
    streamIsConsole = realIs;
    writeToConsole = realWrite;
    EXPECT_TRUE(written && report);
    EXPECT_EQ(wide, L"converted Gr\u00fc\u00dfe.tga \u2192 \U0001F5BC\n");
    if (GetACP() == 1252) {
        EXPECT_EQ(shownOnConsole, L"-| Image path:\t\tcaf\u00e9.tga\n");
    }
    // Redirected (this test's standard output is no console), the bytes.
    const std::string name = "Gr\xc3\xbc\xc3\x9f" "e";
    ScratchDir dir;
    writeFile(dir.path / fs::u8path(name + ".tga"), kPicture);
    const ToolResult r = runQivtool({"convert", utf8(dir.path / fs::u8path(name + ".tga"))});
    EXPECT_NE(r.out.find(name + ".qiv"), std::string::npos) << r.out;
}

// /? and /help ask for help, as with other Windows tools; any other
// argument that begins with / is a path.
TEST(WindowsFiles, SlashAsksForHelpOnly) {
    for (const char* ask : {"/?", "/HELP"}) {
        const ToolResult r = runQivtool({ask});
        EXPECT_EQ(r.status, 0) << ask << r.err;
        EXPECT_NE(r.out.find("convert"), std::string::npos) << r.out;
    }
    const ToolResult path = runQivtool({"convert", "/qivconv-none/x.tga"});
    EXPECT_EQ(path.status, 1) << path.err;
    EXPECT_NE(path.err.find("failed /qivconv-none/x.tga: cannot be read"), std::string::npos) << path.err;
}

// A temporary file left by a run killed in the instant before its move is
// removed by the next run into that folder, whatever process its name
// gives (this one's, here); one a live run holds open (unshared, as runs
// hold theirs) stays.
TEST(WindowsFiles, TemporariesOfDeadRunsAreRemoved) {
    ScratchDir dir;
    writeFile(dir.path / "a.tga", kPicture);
    const fs::path dead = dir.path / ("~qivconv-" + std::to_string(GetCurrentProcessId()) + "-1.tmp");
    const fs::path live = dir.path / "~qivconv-4000000-1.tmp";
    writeFile(dead, "left");
    writeFile(live, "left");
    const HANDLE held = CreateFileW(live.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    ToolResult r = runTool({"0", "0", dir / "out.qiv", "TGA", "#" + (dir / "a.tga"), "<NOONE>", "#", "0"});
    CloseHandle(held);
    EXPECT_TRUE(endsWith(r.out, kDone)) << r.out;
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(live));
}

}  // namespace

#endif
