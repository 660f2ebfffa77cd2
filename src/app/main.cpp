/*
 * Runs the converter with the console's clearing, beeping and pausing as hooks.
 */
#include "app/run.h"
#include "platform/console.h"

int main(int argc, char** argv) {
    RunHooks hooks;
    hooks.clearConsole = clearConsole;
    hooks.beep = beep;
    hooks.pause = pauseForKey;
    return runConverter(argc, argv, hooks);
}
