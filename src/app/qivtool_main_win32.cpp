// The command line arrives as wide text and is taken in UTF-8, as the rest
// of the tool works: a name of any characters names the file it names.
#include <string>
#include <vector>

#include "app/qivtool.h"
#include "platform/interrupts.h"
#include "platform/wide_path.h"

int wmain(int argc, wchar_t** argv) {
    handleInterrupts();
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) arguments.push_back(utf8Text(argv[i]));
    std::vector<char*> pointers;
    for (std::string& a : arguments) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    return runQivtool(argc, pointers.data());
}
