// qivtool, the front-end for pipelines: `convert`, `info` and `export`.
#pragma once

// Runs qivtool on `argc`/`argv` (UTF-8) as main receives them. Exit status
// 0 when everything asked for was done, 1 when something failed, 2 for a
// usage error.
int runQivtool(int argc, char** argv);
