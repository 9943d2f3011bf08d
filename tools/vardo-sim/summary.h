// What a run did, in words: how it ended, how the firmware came up, what the robot did,
// which expectations held.
#pragma once

#include <string>
#include <vector>

#include "sim/run/run.h"
#include "tools/vardo-sim/options.h"

namespace vardo::tool {

// How the firmware's start-up went, read from the console lines it printed (and the
// resets): one or more sentences, each ending in a line break.
std::string bringup_story(const sim::RunResult& r);

// The expectations of the command line that did not hold, each in words.
std::vector<std::string> failed_expectations(const Options& o, const sim::RunResult& r);

// What the sensor saw of the bus that breaks its datasheet, a line each.
std::vector<std::string> bus_note_lines(const sim::RunResult::BusNotes& n);

struct SummaryNotes {
    std::vector<std::string> lines;   // further "label: text" lines (files, trace)
    std::vector<std::string> failed;  // failed expectations
    bool expectations = false;        // any were given
};

std::string format_summary(const sim::RunResult& r, const SummaryNotes& notes);

}  // namespace vardo::tool
