// Windows: whether the process's window station is one that a user sees,
// and the box itself (0 where it could not be shown). Seams: the tests
// replace them.
#pragma once

extern bool (*windowStationIsVisible)();
extern int (*showMessageBox)(const wchar_t* text);
