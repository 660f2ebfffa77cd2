// --shard: which share of the pictures a run takes, K of N, as written
// ("2/4") or, with "auto", from the farm or CI job it runs in.
#pragma once

#include <string>

// "K/N" (1 <= K <= N), or "auto": from a Slurm job array
// (SLURM_ARRAY_TASK_ID, SLURM_ARRAY_TASK_MIN, SLURM_ARRAY_TASK_COUNT, and
// SLURM_ARRAY_TASK_STEP where the array has one) or a CI job's parallel
// index (CI_NODE_INDEX, 1-based, of CI_NODE_TOTAL). False, with why, for
// anything else, and for "auto" where none of them says a share.
bool parseShare(const std::string& text, int& index, int& count, std::string& why);
