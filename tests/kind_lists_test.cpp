// The lists of kinds the documents give, held against the table of kinds:
// a kind added to the table and not to the documents fails here.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "convert/picture_kinds.h"
#include "fixtures.h"

namespace fs = std::filesystem;

namespace {

using Names = std::set<std::string>;

// The text as a reader sees it: man-page fonts and escapes, Markdown's
// marks and line breaks taken out.
std::string plainText(const fs::path& path) {
    std::string text = readFile(path);
    text = std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
    text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
    text = std::regex_replace(text, std::regex(R"((^|\n)\.(B|I|BR|IR|RB|RI|IP|TP|PP|SH|SS)\b ?)"), "$1");
    text = std::regex_replace(text, std::regex("[`*\"]"), "");
    return std::regex_replace(text, std::regex(R"(\s+)"), " ");
}

// Each run of two or more of `words` joined as a list ("A, B or C",
// "A/B", "a TGA or a BMP"), as the set of words it names. A word in
// `words` may carry a plural s.
std::vector<Names> listsOf(const std::string& text, const std::vector<std::string>& words, bool caseless) {
    std::string alternatives;
    for (const std::string& word : words)
        alternatives += (alternatives.empty() ? "" : "|") + std::regex_replace(word, std::regex(R"(\.)"), R"(\.)");
    const std::string one = "(" + alternatives + ")s?";
    const std::string between = "(?:, |,? or |,? and |/|\\|)(?:an? )?";
    const auto flags = caseless ? std::regex::ECMAScript | std::regex::icase : std::regex::ECMAScript;
    const std::regex list(one + "(?:" + between + one + ")+(?![A-Za-z0-9])", flags);
    const std::regex single(one, flags);
    std::vector<Names> lists;
    for (auto m = std::sregex_iterator(text.begin(), text.end(), list); m != std::sregex_iterator(); ++m) {
        const std::size_t at = static_cast<std::size_t>(m->position());
        // Not a run inside a longer word or a file's name (hero.tga).
        if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || (text[at - 1] == '.' && words[0][0] != '.')))
            continue;
        Names names;
        const std::string run = m->str();
        for (auto w = std::sregex_iterator(run.begin(), run.end(), single); w != std::sregex_iterator(); ++w) {
            std::string word = (*w)[1];
            if (caseless)
                for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            names.insert(word);
        }
        if (names.size() > 1) lists.push_back(names);
    }
    return lists;
}

std::string shown(const Names& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

std::vector<fs::path> documents() {
    const fs::path root = QIVCONV_SOURCE_ROOT;
    std::vector<fs::path> paths = {root / "README.md", root / "packaging/windows/README-Windows.txt"};
    for (const auto& entry : fs::directory_iterator(root / "docs"))
        if (entry.path().extension() == ".md" || entry.path().extension() == ".1") paths.push_back(entry.path());
    return paths;
}

}  // namespace

// Every list of kinds in the README, docs/ and the man pages is one the
// table gives: every picture kind, every kind, those whose results come in
// one colour order, or the eight-argument tool's own two (TGA and BMP,
// which it will always read and never more). The same for lists of name
// endings (every picture's, every kind's, or one kind's own) and of --type
// keywords.
TEST(KindLists, EveryDocumentListsTheTable) {
    std::vector<std::string> names, endings, pictureEndings, keywords;
    Names pictures, all, redFirst, blueFirst, allEndings, picturesEndings, allKeywords;
    for (const PictureKind kind : pictureKinds()) {
        names.push_back(kind->name);
        all.insert(kind->name);
        if (kind->read) (kind->redFirst ? redFirst : blueFirst).insert(kind->name), pictures.insert(kind->name);
        for (const char* const* e = kind->endings; *e; ++e) {
            endings.push_back(*e);
            allEndings.insert(*e);
            if (kind->read) picturesEndings.insert(*e);
        }
        if (kind->keyword) keywords.push_back(kind->keyword), allKeywords.insert(kind->keyword);
    }
    const Names eightArgument = {"TGA", "BMP"};
    const Names eightArgumentKeywords = {"tga", "bmp"};
    const std::vector<Names> kindLists = {pictures, all, redFirst, blueFirst, eightArgument};
    std::vector<Names> endingLists = {picturesEndings, allEndings};
    for (const PictureKind kind : pictureKinds()) {  // and one kind's own, in its row of the guide
        Names own;
        for (const char* const* e = kind->endings; *e; ++e) own.insert(*e);
        endingLists.push_back(own);
    }
    const std::vector<Names> keywordLists = {allKeywords, eightArgumentKeywords};
    int seen = 0;
    for (const fs::path& path : documents()) {
        SCOPED_TRACE(path.string());
        ASSERT_TRUE(fs::exists(path));
        const std::string text = plainText(path);
        const auto check = [&](const std::vector<Names>& found, const std::vector<Names>& allowed, const char* what) {
            for (const Names& list : found) {
                ++seen;
                bool known = false;
                for (const Names& one : allowed) known = known || list == one;
                EXPECT_TRUE(known) << "a list of " << what << " the table does not give: " << shown(list);
            }
        };
        check(listsOf(text, names, false), kindLists, "kinds");
        check(listsOf(text, endings, false), endingLists, "name endings");
        check(listsOf(text, keywords, false), keywordLists, "--type keywords");
    }
    EXPECT_GT(seen, 10);  // the documents' lists were found at all
}

namespace {

// The lines of `text` from the one that starts with `from` to the next
// that starts with `until`.
std::vector<std::string> sectionLines(const std::string& text, const std::string& from, const std::string& until) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (inside && line.rfind(until, 0) == 0) break;
        if (inside) lines.push_back(line);
        if (line.rfind(from, 0) == 0) inside = true;
    }
    return lines;
}

// "`.bmp`, `.dib`" / ".bmp , .dib": the kind's endings, in its order.
std::string endingsIn(const PictureKindRow& kind, const char* open, const char* close, const char* between) {
    std::string text;
    for (const char* const* e = kind.endings; *e; ++e)
        text += std::string(e == kind.endings ? "" : between) + open + *e + close;
    return text;
}

}  // namespace

// The guide's table of kinds and the man page's section: a row (an entry)
// for each kind of the table, in its order, with its endings and keyword.
TEST(KindLists, TheGuideAndTheManPageHaveARowForEachKind) {
    const fs::path root = QIVCONV_SOURCE_ROOT;
    std::vector<std::string> rows;
    for (const std::string& line : sectionLines(readFile(root / "docs/qivtool.md"), "## Kinds of file", "## "))
        if (line.rfind("| ", 0) == 0 && line.rfind("| kind ", 0) != 0) rows.push_back(line);
    std::vector<std::string> entries;
    for (const std::string& line : sectionLines(readFile(root / "docs/qivtool.1"), ".Sh KINDS OF FILE", ".Sh "))
        if (line.rfind(".It ", 0) == 0) entries.push_back(line);
    const auto kinds = pictureKinds();
    ASSERT_EQ(rows.size(), kinds.size()) << "the guide's table of kinds has a row for each kind";
    ASSERT_EQ(entries.size(), kinds.size()) << "the man page has an entry for each kind";
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const PictureKindRow& kind = *kinds[i];
        const std::string keyword = kind.keyword ? std::string("`") + kind.keyword + "`" : "";
        EXPECT_EQ(rows[i].rfind("| " + std::string(kind.name) + " | " + endingsIn(kind, "`", "`", ", ") + " | " +
                                    keyword + (keyword.empty() ? "| " : " | "),
                                0),
                  0u)
            << rows[i];
        EXPECT_EQ(entries[i], ".It " + std::string(kind.name) + " Pq Pa " + endingsIn(kind, "", "", " , ") +
                                  (kind.keyword ? std::string(" ; Cm ") + kind.keyword : ""));
    }
}
