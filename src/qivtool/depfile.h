// The dependency file a run writes for Make and Ninja: its target made
// from every picture, mask and folder the run read, then an empty rule for
// each (as a compiler's -MP writes), so that a picture deleted since runs
// the rule again rather than stopping the build.
//
// A name from the user's tree is data here, never syntax: every name reads
// back, in GNU Make and in Ninja alike, as exactly its path. What both
// can carry is escaped (a space and '#' by a backslash, '$' doubled, ':'
// and a target's '%' by a backslash); a folder whose name ends in ')' is
// named by its "/." (Make reads "a(b)" as an archive's member); a leading
// '~' gets "./" (Make reads it as a home folder). A name that one of them
// cannot carry (a control character such as a line end, '=', ';', '|',
// quotes, wildcards) is never written: the caller says why.
#pragma once

#include <string>
#include <vector>

#include "qivtool/convert_plan.h"

struct DepfileRefusal {
    std::string path;
    std::string why;
};

// `path` as a word of the dependency file (`target`: before a colon);
// false with why where Make or Ninja cannot read it back as it is.
bool depfileWord(const std::string& path, bool target, bool isFolder, std::string& word, std::string& why);

// Writes the dependency file at `depfile` (made durable, replacing an
// earlier one whole), its target `depfile` without ".d". The inputs it
// cannot name are left out and listed in `refused`. False, with why, when
// it cannot be written at all (its own name cannot be carried, or a write
// failed).
bool writeDepfile(const std::string& depfile, std::vector<std::string> inputs, std::vector<DepfileRefusal>& refused,
                  std::string& why);

// The run's dependency file (options.depfile), from every picture and mask the run read and every
// folder it listed (so that a file added to a folder runs it again); a
// name it cannot carry gets a line, and fails the run, so that the build
// stops rather than going stale.
bool writeRunDepfile(const ConvertOptions& options, const std::vector<Job>& jobs, std::vector<std::string> folders);
