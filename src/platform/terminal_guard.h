// The terminal's mode while the pause reads a key (POSIX): given back
// before an interrupt ends the process.
#pragma once

#include <termios.h>

void guardTerminal(int fd, const termios& saved);
void releaseTerminalGuard();
