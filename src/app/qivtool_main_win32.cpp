// The command line arrives as wide text and is taken in UTF-8, as the rest
// of the tool works: a name of any characters names the file it names.
#include "app/qivtool.h"
#include "platform/interrupts.h"
#include "platform/wide_path.h"

int wmain(int argc, wchar_t** argv) {
    // Ctrl-C: the run says what it did, then ends as Ctrl-C ends a program.
    handleInterrupts(InterruptEnding::AfterSummary);
    Utf8Arguments arguments;
    takeArguments(argc, argv, arguments);
    const int status = runQivtool(argc, arguments.pointers.data());
    if (interruptReceived() != 0) endAsInterrupted();
    return status;
}
