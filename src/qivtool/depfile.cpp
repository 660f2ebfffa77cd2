/*
 * Builds the text of a Make and Ninja dependency file and writes it out. A name passes through one
 * function that either escapes it into a word or refuses it with a reason, and the same function
 * serves the target, the inputs and the empty rules. The writer strips the target from the file's
 * own path, gathers both halves of the text in one pass over the inputs, and commits the output
 * last. The entry point for a run collects the inputs from the jobs and folders and reports what
 * was refused.
 */
#include "qivtool/depfile.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "common/escaped_text.h"
#include "platform/folders.h"
#include "platform/native_path.h"
#include "platform/output_file.h"
#include "qivtool/console_text.h"

namespace {

// Why a byte cannot stand in a name of the dependency file, or null.
const char* refusalOf(unsigned char c) {
    // The byte comes in unsigned, so the bytes of UTF-8 names, 0x80 and up, are not taken for
    // control characters.
    if (c < 0x20 || c == 0x7F) return "a control character (a line end, a tab) cannot be written in it";
    switch (c) {
        case '=': return "Make reads '=' as an assignment";
        case ';': return "Make reads ';' as the start of a command, and Ninja cannot carry it";
        case '|': return "Make reads '|' as order-only prerequisites, and Ninja cannot carry it";
        case '*': case '?': return "Make reads '*' and '?' as wildcards, and Ninja cannot carry them";
        case '\'': case '"': case '`': return "Ninja cannot carry quotes";
        case '&': case '<': case '>': case '^': return "Ninja cannot carry '&', '<', '>' or '^'";
        default: return nullptr;
    }
}

}  // namespace

bool depfileWord(const std::string& given, bool target, bool isFolder, std::string& word, std::string& why) {
    std::string path = given;
#ifdef _WIN32
    // Both read '/' between names on Windows; a backslash escapes there.
    std::replace(path.begin(), path.end(), '\\', '/');
#endif
    // Callers reuse one string for many names, so what the last one left must go first.
    word.clear();
    if (path.empty()) {
        why = "an empty name";
        return false;
    }
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        if (const char* refused = refusalOf(static_cast<unsigned char>(c))) {
            why = refused;
            return false;
        }
        // A backslash elsewhere, as in a\b, passes through unescaped.
        if (c == '\\' && (i + 1 == path.size() || std::strchr(" #:%", path[i + 1]) != nullptr)) {
            why = "a backslash before a space, '#', ':', '%' or at the end reads as an escape";
            return false;
        }
        // Only a '[' with a ']' somewhere after it is refused; "a]b[" passes.
        if (c == '[' && path.find(']', i) != std::string::npos) {
            why = "Make reads '[...]' as a wildcard";
            return false;
        }
    }
    // Needs a path that is not empty, which the check above ensures.
    const bool archive = path.back() == ')' && path.find('(') != std::string::npos;
    if (archive && !isFolder) {
        why = "Make reads a name ending in ')' as an archive's member";
        return false;
    }
    if (path[0] == '~') word = "./";
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
#ifdef _WIN32
        const bool drive = c == ':' && i == 1;
#else
        const bool drive = false;
#endif
        if (c == ' ' || c == '#' || (c == ':' && !drive) || (c == '%' && target)) word += '\\';
        if (c == '$') word += '$';
        word += c;
    }
    // The folder "a(b)" is written as "a(b)/.", which no longer ends in ')'.
    if (archive) word += "/.";
    return true;
}

bool writeDepfile(const std::string& depfile, std::vector<std::string> inputs, std::vector<DepfileRefusal>& refused,
                  std::string& why) {
    std::string target = depfile;
    // "out/x.png.d" gives the target "out/x.png"; a path that is just ".d" is kept whole, since
    // nothing would be left of it.
    if (target.size() > 2 && target.compare(target.size() - 2, 2, ".d") == 0) target.resize(target.size() - 2);
    std::string word, reason;
    if (!depfileWord(target, true, false, word, reason)) {
        why = "its target " + target + " cannot be named in it: " + reason;
        return false;
    }
    // Sorting makes the text independent of the order of the jobs, and brings equal names together
    // for unique, so a mask shared by several pictures is named once.
    std::sort(inputs.begin(), inputs.end());
    inputs.erase(std::unique(inputs.begin(), inputs.end()), inputs.end());
    std::string text = word + ":", rules;
    for (const std::string& input : inputs) {
        // The disk is asked only about names ending in ')', the one case where being a folder
        // changes the word.
        const bool folder = !input.empty() && input.back() == ')' && isFolder(input);
        if (!depfileWord(input, false, folder, word, reason)) {
            refused.push_back({input, reason});
            continue;
        }
        text += " \\\n  " + word;
        // The same name again, now as a target, for its '%'. The result needs no check: no refusal
        // depends on the target flag, and this name has just passed.
        depfileWord(input, true, folder, word, reason);
        rules += "\n" + word + ":\n";
    }
    // For one input a.tga and the target x.png the text is "x.png: \", then "  a.tga", an empty
    // line and "a.tga:".
    text += "\n" + rules;
    OutputFile file;
    const std::filesystem::path folder = nativePath(depfile).parent_path();
    if (!folder.empty() && !makeFolders(utf8Path(folder), reason)) {
        why = "its folder cannot be made: " + reason;
        return false;
    }
    // Each step runs only if the one before succeeded, so a failed write is never committed.
    if (createOutputFile(file, depfile.c_str()) && writeOutputFile(file, text.data(), text.size()) &&
        commitOutputFile(file))
        return true;
    why = file.error;
    return false;
}

bool writeRunDepfile(const ConvertOptions& options, const std::vector<Job>& jobs, std::vector<std::string> folders) {
    std::vector<std::string> inputs = std::move(folders);
    for (const Job& job : jobs) {
        // A job without a result was refused before it was a picture, so it gives no input.
        if (job.result.empty()) continue;
        inputs.push_back(job.picture);
        if (!job.mask.empty()) inputs.push_back(job.mask);
    }
    std::vector<DepfileRefusal> refused;
    std::string why;
    const bool written = writeDepfile(options.depfile, std::move(inputs), refused, why);
    if (!written)
        printText(stderr, "qivtool convert: the dependency file %s cannot be written: %s\n",
                  printableText(options.depfile).c_str(), printableText(why).c_str());
    for (const DepfileRefusal& r : refused)
        printText(stderr, "qivtool convert: the dependency file %s cannot name %s: %s\n",
                  printableText(options.depfile).c_str(), printableText(r.path).c_str(), printableText(r.why).c_str());
    // One refused name makes this false even though the file was written with all the others.
    return written && refused.empty();
}
