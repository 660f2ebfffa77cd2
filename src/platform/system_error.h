// The system's own words for why a call failed.
#pragma once

#include <string>

// The text of the error the last failed system call left (errno; on
// Windows GetLastError()), without a line ending.
std::string lastSystemError();
