// The identity of open files and of paths, and of the standard streams.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/file_identity.h"

// The identity of the open file behind a platform handle.
FileIdentity identifyOpenFile(std::intptr_t handle);

// The identity of what `path` names, links followed; unknown when nothing
// is there.
FileIdentity identifyPath(const char* path);

// Standard output and standard error, where they are a file or a pipe that
// a result written there would mix with the report (a device such as the
// null device is not one).
void identifyStandardStreams(FileIdentity& out, FileIdentity& err);

// Whether a result that is `identity` would be written over one of the
// `count` files in `sources`, or over standard output or standard error.
bool isSourceOrStream(const FileIdentity& identity, const FileIdentity* sources, std::size_t count);
