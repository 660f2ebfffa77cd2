// Decoding the path arguments: spaces written as '*', and the one leading
// character of a source path that is dropped (on Windows one whole
// character, however many bytes it takes in UTF-8; elsewhere one byte).
#include "qivconv/command_line.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CommandLine, SourcePathLosesOneLeadingCharacter) {
#ifdef _WIN32
    const bool wholeCharacter = true;
#else
    const bool wholeCharacter = false;
#endif
    const struct {
        const char* argument;
        const char* windows;
        const char* elsewhere;
    } cases[] = {
        {"", "", ""},
        {"#", "", ""},
        {"#C:\\my*pics\\a.tga", "C:\\my pics\\a.tga", "C:\\my pics\\a.tga"},
        {"\xc3\xa9" "C:\\a.tga", "C:\\a.tga", "\xa9" "C:\\a.tga"},                      // two bytes
        {"\xe2\x82\xac" "a*b.tga", "a b.tga", "\x82\xac" "a b.tga"},                     // three bytes
        {"\xf0\x9f\x98\x80" "a.tga", "a.tga", "\x9f\x98\x80" "a.tga"},                   // four (a surrogate pair)
        {"\xc3", "", ""},                                                               // cut short
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        std::string argument = c.argument;
        EXPECT_EQ(std::string(decodeSourcePath(argument.data())), wholeCharacter ? c.windows : c.elsewhere);
    }
}

}  // namespace
