// vardo-sim --analyse: the balance loop's stability margins for the robot described, from
// the linearised model, without a run.
#pragma once

#include <cstdio>

#include "tools/vardo-sim/options.h"

namespace vardo::tool {

// Prints the analysis to `out`; returns the exit status (kExitOk: the loop is stable,
// kExitUnstable: it is not, kExitSimFailed: the robot cannot be analysed).
int run_analysis(const Options& o, std::FILE* out);

}  // namespace vardo::tool
