// Windows: whether the process's window station is one that a user sees.
// A seam: the tests replace it.
#pragma once

extern bool (*windowStationIsVisible)();
