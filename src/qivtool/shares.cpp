/*
 * Turns the text of --shard into a share's index and count, either from K/N or from the
 * environment of a job. For "auto" a Slurm array is tried first and a CI job's variables only when
 * no usable Slurm task id is set. Every number passes through one strict digit parser, and the
 * outputs are written only when the share is valid.
 */
#include "qivtool/shares.h"

#include <cstdlib>

namespace {

// A whole number of at most nine digits, nothing else.
bool wholeNumber(const char* text, long& value) {
    // getenv gives null for an unset variable, which counts as no number.
    if (!text || !*text) return false;
    long v = 0;
    int digits = 0;
    for (const char* c = text; *c; ++c) {
        // Nine digits at most keep the value below 2147483648, so it fits a 32-bit long. Signs and
        // spaces are refused.
        if (*c < '0' || *c > '9' || ++digits > 9) return false;
        v = v * 10 + (*c - '0');
    }
    value = v;
    return true;
}

bool fromVariables(long k, long n, const char* source, int& index, int& count, std::string& why) {
    if (n < 1 || n > 1000000 || k < 1 || k > n) {
        why = std::string(source) + " gives share " + std::to_string(k) + " of " + std::to_string(n) +
              ", which is none (1 <= K <= N)";
        return false;
    }
    index = static_cast<int>(k);
    count = static_cast<int>(n);
    return true;
}

}  // namespace

bool parseShare(const std::string& text, int& index, int& count, std::string& why) {
    if (text == "auto") {
        long id = 0, low = 0, total = 0, step = 1;
        if (wholeNumber(std::getenv("SLURM_ARRAY_TASK_ID"), id)) {
            if (!wholeNumber(std::getenv("SLURM_ARRAY_TASK_MIN"), low) ||
                !wholeNumber(std::getenv("SLURM_ARRAY_TASK_COUNT"), total)) {
                why = "--shard auto: SLURM_ARRAY_TASK_ID is set, but not SLURM_ARRAY_TASK_MIN and "
                      "SLURM_ARRAY_TASK_COUNT as whole numbers";
                return false;
            }
            // Optional: without it the step stays 1.
            const char* stepText = std::getenv("SLURM_ARRAY_TASK_STEP");
            if (stepText && (!wholeNumber(stepText, step) || step < 1)) {
                why = "--shard auto: SLURM_ARRAY_TASK_STEP is not a whole number above 0";
                return false;
            }
            // Checked before the division, which would otherwise round a task between steps down
            // to another task's share.
            if (id < low || (id - low) % step != 0) {
                why = "--shard auto: the Slurm array task " + std::to_string(id) + " is not one of its array's steps";
                return false;
            }
            // For an array from 10 to 30 in steps of 5, task 20 gives (20 - 10) / 5 + 1 = 3, share
            // 3 of 5. An uneven list such as 1, 3, 7 with step 1 would make task 7 share 7 of 3,
            // which is refused.
            return fromVariables((id - low) / step + 1, total, "--shard auto: the Slurm job array", index, count, why);
        }
        long node = 0, nodes = 0;
        if (wholeNumber(std::getenv("CI_NODE_INDEX"), node) && wholeNumber(std::getenv("CI_NODE_TOTAL"), nodes))
            return fromVariables(node, nodes, "--shard auto: CI_NODE_INDEX of CI_NODE_TOTAL", index, count, why);
        why = "--shard auto: no share is given here: neither a Slurm job array (SLURM_ARRAY_TASK_ID, "
              "SLURM_ARRAY_TASK_MIN, SLURM_ARRAY_TASK_COUNT) nor a CI job's index (CI_NODE_INDEX of CI_NODE_TOTAL) "
              "is set";
        return false;
    }
    const std::size_t slash = text.find('/');
    long k = 0, n = 0;
    // The split is at the first slash, so "2/4/8" fails on "4/8".
    if (slash == std::string::npos || !wholeNumber(text.substr(0, slash).c_str(), k) ||
        !wholeNumber(text.substr(slash + 1).c_str(), n) || n < 1 || n > 1000000 || k < 1 || k > n) {
        why = "--shard wants K/N, a share K of N (1 <= K <= N), or auto, not " + text;
        return false;
    }
    index = static_cast<int>(k);
    count = static_cast<int>(n);
    return true;
}
