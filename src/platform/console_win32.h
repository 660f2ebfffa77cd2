// Windows: the console's seam for the tests.
#pragma once

// How many processes share the console (GetConsoleProcessList); a test
// puts another count in.
extern unsigned (*countConsoleProcesses)();
