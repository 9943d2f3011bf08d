// The run tool's command line: what scenario to run, what to write, what to expect.
#pragma once

#include <string>
#include <vector>

#include "sim/run/run.h"

namespace vardo::tool {

struct Options {
    sim::Scenario scenario;
    std::string vcd, csv, plot;
    bool quiet = false;
    bool help = false;
};

struct ParseResult {
    Options options;
    std::string error;  // empty when the command line is good
};

ParseResult parse_options(const std::vector<std::string>& args);
std::string usage(const std::string& program);
// Names of the robot parameters that --param accepts, with their defaults, one per line.
std::string parameter_table();

}  // namespace vardo::tool
