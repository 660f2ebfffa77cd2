/*
 * Tries the standard streams first, then each source by both comparisons, stopping at the first
 * match; with `count` 0 only the streams matter.
 */
#include "platform/identify_files.h"

bool isSourceOrStream(const FileIdentity& identity, const FileIdentity* sources, std::size_t count) {
    FileIdentity out, err;
    identifyStandardStreams(out, err);
    if (sameFile(identity, out) || sameFile(identity, err)) return true;
    for (std::size_t i = 0; i < count; ++i)
        if (sameFile(identity, sources[i]) || sameFileAcrossLayers(identity, sources[i])) return true;
    return false;
}
