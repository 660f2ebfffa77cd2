/*
 * Call this before anything else can change errno.
 */
#include "platform/system_error.h"

#include <cerrno>
#include <cstring>

std::string lastSystemError() { return std::strerror(errno); }
