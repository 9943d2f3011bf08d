// The plot of a run: pitch, motor commands and wheel speeds over time.
#pragma once

#include <string>

namespace vardo::tool {

// Makes a PNG of pitch, motor commands and wheel speed from a run's CSV with gnuplot.
// Returns an empty string or what went wrong.
std::string plot_csv(const std::string& csv, const std::string& png);

}  // namespace vardo::tool
