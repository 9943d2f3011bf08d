// The CSV file of a run: one row per robot step (every millisecond).
#pragma once

#include <string>

#include "sim/run/run.h"

namespace vardo::tool {

// The header line, with its line end.
const char* csv_header();
// One sample as a row, with its line end.
std::string csv_row(const sim::Sample& s);

}  // namespace vardo::tool
