// What a run did, in words.
#pragma once

#include <string>

#include "sim/run/run.h"

namespace vardo::tool {

std::string format_summary(const sim::RunResult& r, const std::string& trace_note);

}  // namespace vardo::tool
