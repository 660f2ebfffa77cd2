/*
 * Interrupt handling is set up before the tool starts its work.
 */
#include "app/qivtool.h"
#include "platform/interrupts.h"

int main(int argc, char** argv) {
    handleInterrupts();
    return runQivtool(argc, argv);
}
