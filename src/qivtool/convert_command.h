// `qivtool convert`: one picture, or many (files, folders and lists), into
// QIV files, with a line for each and a summary, or JSON lines.
#pragma once

#include "qivtool/convert_plan.h"
#include "qivtool/watch_pass.h"

// Exit status 0 when every path given was converted (or is up to date),
// 1 when anything was not or a report could not be written, 2 for a
// command line that cannot be carried out as written (said on standard
// error).
int convertPictures(const ConvertOptions& options, WatchPass* pass = nullptr);
