// The results the record holds whose pictures are gone or were not given:
// found, said, and with --prune removed.
#pragma once

#include <vector>

#include "qivtool/board.h"

// The results the record holds whose pictures are gone or were not given
// this time (in this run's share): a line each; with --prune those still
// as the record made them are removed, and the record forgets them.
void findStaleResults(Board& board, const std::vector<Job>& jobs);
