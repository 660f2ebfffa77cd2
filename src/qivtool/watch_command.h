// `qivtool watch`: results that follow the art as it is saved. A first
// pass brings the output folder up to date as `convert --update` does;
// then every change under the folders watched is followed by another such
// pass once the files have settled, through the same record, so that the
// output always ends as a `convert --update` would leave it.
#pragma once

#include "qivtool/convert_plan.h"

struct WatchOptions {
    ConvertOptions convert;        // the paths, --out-dir and the options of convert
    int settleMilliseconds = 300;  // quiet this long before a pass
    bool once = false;             // end after the first pass
};

// Runs until interrupted (the caller then ends as the interrupt would), or
// with `once` after the first pass: exit status as convert's. 2 for a
// command line that cannot be carried out.
int watchPictures(const WatchOptions& options);
