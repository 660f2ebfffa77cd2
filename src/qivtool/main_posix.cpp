#include "qivtool/qivtool.h"
#include "platform/interrupts.h"

int main(int argc, char** argv) {
    // An interrupt: the run says what it did, then ends by the signal.
    handleInterrupts(InterruptEnding::AfterSummary);
    const int status = runQivtool(argc, argv);
    if (interruptReceived() != 0) endAsInterrupted();
    return status;
}
