// The command line arrives as wide text: in the ANSI code page a name with
// characters outside it would reach us as a look-alike (best fit) or as
// "?", and another file than the one named would be read or overwritten.
// The arguments are taken in UTF-8, as the rest of the tool works.
#include <cstdio>

#include "qivconv/run.h"
#include "platform/console.h"
#include "platform/interrupts.h"
#include "platform/wide_path.h"

namespace {

bool paused = false;

void pauseOnce(std::FILE* report) {
    paused = true;
    pauseForKey(report);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    handleInterrupts();
    Utf8Arguments arguments;
    takeArguments(argc, argv, arguments);
    RunHooks hooks;
    hooks.pause = pauseOnce;
    const int status = runConverter(argc, arguments.pointers.data(), hooks);
    // Opened from Explorer, the window would close before the report could
    // be read.
    if (!paused && consoleIsOwnWindow()) pauseForKey(stdout);
    return status;
}
