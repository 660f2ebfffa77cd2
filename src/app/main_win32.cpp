// The command line arrives as wide text: in the ANSI code page a name with
// characters outside it would reach us as a look-alike (best fit) or as
// "?", and another file than the one named would be read or overwritten.
// The arguments are taken in UTF-8, as the rest of the tool works.
#include <string>
#include <vector>

#include "app/run.h"
#include "platform/interrupts.h"
#include "platform/wide_path.h"

int wmain(int argc, wchar_t** argv) {
    handleInterrupts();
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) arguments.push_back(utf8Text(argv[i]));
    std::vector<char*> pointers;
    for (std::string& a : arguments) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    return runConverter(argc, pointers.data(), RunHooks{});
}
