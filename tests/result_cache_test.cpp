// The cache of results shared by runs and machines: a hit makes the result
// a conversion would, a damaged entry is a miss, many writers and a trimmer
// at once leave every result exact.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "tool_runner.h"

namespace fs = std::filesystem;

namespace {

Bytes picture(char tone) { return tgaFile(2, 24, 4, 4, Bytes(48, tone)); }
Bytes mask(char tone) { return tgaFile(3, 8, 4, 4, Bytes(16, tone)); }

void makeArt(const fs::path& art, int pictures, int firstTone = 0) {
    fs::create_directories(art / "sub");
    for (int i = 0; i < pictures; ++i) {
        const fs::path folder = i % 2 ? art / "sub" : art;
        writeFile(folder / ("p" + std::to_string(i) + ".tga"), picture(static_cast<char>(firstTone + i)));
        if (i % 3 == 0) writeFile(folder / ("p" + std::to_string(i) + "_a.tga"), mask(static_cast<char>(0x80 + i)));
    }
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::vector<fs::path> entries(const fs::path& cache) {
    std::vector<fs::path> found;
    if (!fs::exists(cache)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(cache))
        if (entry.is_regular_file() && entry.path().extension() == ".qivcache") found.push_back(entry.path());
    return found;
}

}  // namespace

// A second checkout, another machine's say, with an empty output folder
// and the shared cache converts nothing: every result comes from the cache,
// byte for byte a conversion's, and the rows and the summary say so.
TEST(ResultCache, ASecondCheckoutConvertsNothing) {
    ScratchDir dir;
    const fs::path cache = dir.path / "cache";
    makeArt(dir.path / "one" / "art", 12);
    const auto run = [&](const std::string& tree, const std::vector<std::string>& more = {}) {
        std::vector<std::string> args = {"convert", (dir.path / tree / "art").string(), "--out-dir",
                                         (dir.path / tree / "out").string(), "--mask-suffix", "_a", "--update",
                                         "--json", "--cache", cache.string()};
        args.insert(args.end(), more.begin(), more.end());
        return runQivtool(args);
    };
    ToolResult r = run("one");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.out, "\"from_cache\": false"), 12u) << r.out;
    EXPECT_NE(r.err.find("\"converted\": 12, \"from_cache\": 0"), std::string::npos) << r.err;
    fs::create_directories(dir.path / "two");
    fs::copy(dir.path / "one" / "art", dir.path / "two" / "art", fs::copy_options::recursive);
    r = run("two");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.out, "\"from_cache\": true"), 12u) << r.out;
    EXPECT_NE(r.err.find("\"converted\": 0, \"from_cache\": 12"), std::string::npos) << r.err;
    EXPECT_EQ(qivFilesUnder(dir.path / "two" / "out"), qivFilesUnder(dir.path / "one" / "out"));
    // What came from the cache is recorded as any result.
    r = run("two");
    EXPECT_EQ(count(r.out, "\"skipped\": true"), 12u) << r.out;
    // The same options only: another order is another result.
    r = run("two", {"--order", "rgba"});
    EXPECT_EQ(count(r.out, "\"from_cache\": false"), 12u) << r.out;
#ifndef _WIN32
    // QIVTOOL_CACHE names the cache where --cache does not.
    fs::create_directories(dir.path / "three");
    fs::copy(dir.path / "one" / "art", dir.path / "three" / "art", fs::copy_options::recursive);
    r = runQivtool({"convert", (dir.path / "three" / "art").string(), "--out-dir", (dir.path / "three" / "out").string(),
                    "--mask-suffix", "_a", "--json"},
                   "", "env QIVTOOL_CACHE=" + cache.string());
    EXPECT_EQ(count(r.out, "\"from_cache\": true"), 12u) << r.out;
#endif
}

// An entry whose bytes were damaged is a miss: the picture is converted,
// its result exact, and the entry stored anew.
TEST(ResultCache, ADamagedEntryIsAMiss) {
    ScratchDir dir;
    const fs::path art = dir.path / "art", cache = dir.path / "cache";
    makeArt(art, 1);
    const auto run = [&](const char* out) {
        return runQivtool({"convert", art.string(), "--out-dir", (dir.path / out).string(), "--mask-suffix", "_a",
                           "--json", "--cache", cache.string()});
    };
    ASSERT_EQ(run("first").status, 0);
    const std::vector<fs::path> stored = entries(cache);
    ASSERT_EQ(stored.size(), 1u);
    Bytes bytes = readFile(stored[0]);
    bytes[bytes.size() - 1] ^= 0x40;
    writeFile(stored[0], bytes);
    ToolResult r = run("second");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.out, "\"from_cache\": false"), 1u) << r.out;
    EXPECT_EQ(qivFilesUnder(dir.path / "second"), qivFilesUnder(dir.path / "first"));
    r = run("third");
    EXPECT_EQ(count(r.out, "\"from_cache\": true"), 1u) << "stored anew: " << r.out;
    EXPECT_EQ(qivFilesUnder(dir.path / "third"), qivFilesUnder(dir.path / "first"));
    EXPECT_EQ(runQivtool({"convert", art.string(), "--out-dir", (dir.path / "x").string(), "--cache-max", "12Q"}).status, 2);
}

// Four runs filling one cache from trees that share some pictures, while a
// fifth keeps trimming it to a few entries: every result is exact, and the
// cache ends within its bound.
TEST(ResultCache, ManyWritersAndATrimmer) {
    ScratchDir dir;
    const fs::path cache = dir.path / "cache";
    for (int t = 0; t < 4; ++t) makeArt(dir.path / ("tree" + std::to_string(t)) / "art", 30, t * 10);
    makeArt(dir.path / "small" / "art", 8, 100);
    std::vector<ToolResult> made(4);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            const fs::path tree = dir.path / ("tree" + std::to_string(t));
            for (int round = 0; round < 3; ++round) {
                fs::remove_all(tree / "out");
                made[t] = runQivtool({"convert", (tree / "art").string(), "--out-dir", (tree / "out").string(),
                                      "--mask-suffix", "_a", "--cache", cache.string(), "-j", "2"});
                if (made[t].status != 0) return;
            }
        });
    ToolResult trimmed;
    for (int round = 0; round < 6; ++round) {
        fs::remove_all(dir.path / "small" / "out");
        trimmed = runQivtool({"convert", (dir.path / "small" / "art").string(), "--out-dir",
                              (dir.path / "small" / "out").string(), "--mask-suffix", "_a", "--cache", cache.string(),
                              "--cache-max", "20K"});
        if (trimmed.status != 0) break;
    }
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(trimmed.status, 0) << trimmed.err;
    for (int t = 0; t < 4; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(made[t].status, 0) << made[t].err;
        const fs::path tree = dir.path / ("tree" + std::to_string(t));
        ASSERT_EQ(runQivtool({"convert", (tree / "art").string(), "--out-dir", (tree / "clean").string(), "--mask-suffix",
                              "_a"}).status,
                  0);
        EXPECT_EQ(qivFilesUnder(tree / "out"), qivFilesUnder(tree / "clean"));
    }
    // A last trim: the entries fit the bound.
    ASSERT_EQ(runQivtool({"convert", (dir.path / "small" / "art").string(), "--out-dir", (dir.path / "small" / "out").string(),
                          "--mask-suffix", "_a", "--update", "--cache", cache.string(), "--cache-max", "20K"}).status,
              0);
    std::uintmax_t total = 0;
    for (const fs::path& entry : entries(cache)) total += fs::file_size(entry);
    EXPECT_LE(total, 20u * 1024u);
    EXPECT_FALSE(entries(cache).empty());
}
