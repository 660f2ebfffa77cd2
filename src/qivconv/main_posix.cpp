/*
 * Calls handleInterrupts before the converter starts, and runs it with default hooks.
 */
#include "qivconv/run.h"
#include "platform/interrupts.h"

int main(int argc, char** argv) {
    handleInterrupts();
    return runConverter(argc, argv, RunHooks{});
}
