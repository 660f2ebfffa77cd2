// The command line arrives as wide text and is taken in UTF-8, as the rest
// of the tool works: a name of any characters names the file it names.
#include <cstring>
#include <string>

#include "qivtool/qivtool.h"
#include "platform/console.h"
#include "platform/interrupts.h"
#include "platform/wide_path.h"

int wmain(int argc, wchar_t** argv) {
    // Ctrl-C: the run says what it did, then ends as Ctrl-C ends a program.
    handleInterrupts(InterruptEnding::AfterSummary);
    Utf8Arguments arguments;
    takeArguments(argc, argv, arguments);
    // As Windows tools are asked for their help: /? and /help. Any other
    // argument that begins with / is a path.
    static char help[] = "--help";
    for (int i = 1; i < argc; ++i) {
        const std::string argument = arguments.pointers[static_cast<std::size_t>(i)];
        if (argument == "/?" || _stricmp(argument.c_str(), "/help") == 0) arguments.pointers[static_cast<std::size_t>(i)] = help;
    }
    // Opened from Explorer: the help, or what was done with the files
    // dropped on it, stays on the screen until a key is pressed.
    const bool ownWindow = consoleIsOwnWindow();
    if (ownWindow && argc == 1) {
        arguments.pointers.insert(arguments.pointers.begin() + 1, help);
        argc = 2;
    }
    const int status = runQivtool(argc, arguments.pointers.data());
    if (ownWindow) pauseForKey(stdout);
    if (interruptReceived() != 0) endAsInterrupted();
    return status;
}
