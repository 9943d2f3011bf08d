// The campaign's report: one offline HTML page (pictures inside) and the same pictures as
// PNG files (gnuplot): stability map, curves, findings and failures with the command line
// that repeats each, and the campaign's own figures.
#pragma once

#include <string>

#include "tools/vardo-campaign/db.h"

namespace vardo::campaign {

// Writes DIR/report.html, DIR/map.png and DIR/curve-AXIS.png. Throws std::runtime_error
// when a file cannot be written.
void write_report(const Db& db, const std::string& dir);

}  // namespace vardo::campaign
