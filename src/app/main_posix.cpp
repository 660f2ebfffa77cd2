/*
 * Installs interrupt handling first, then runs the converter with the console functions as hooks.
 */
#include "app/run.h"
#include "platform/console.h"
#include "platform/interrupts.h"

int main(int argc, char** argv) {
    handleInterrupts();
    RunHooks hooks;
    hooks.clearConsole = clearConsole;
    hooks.beep = beep;
    hooks.pause = pauseForKey;
    return runConverter(argc, argv, hooks);
}
