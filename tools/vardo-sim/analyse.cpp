/*
 * Runs the stability analysis on the scenario's robot, prints a line describing that robot and
 * then the report, and turns the outcome into an exit status. The report is scanned before it is
 * printed, so a non-finite figure replaces the whole text with a refusal and sets the failure
 * status. Nothing goes to the stream until both text and status are settled.
 */
#include "tools/vardo-sim/analyse.h"

#include <cctype>
#include <string>

#include "sim/robot/stability.h"

namespace vardo::tool {

namespace {

// A word "nan" or "inf" in the text: a number the analysis failed to catch.
bool shows_non_number(const std::string& text) {
    for (size_t i = 0; i + 3 <= text.size(); ++i) {
        std::string w;
        for (size_t j = i; j < i + 3; ++j)
            w += static_cast<char>(std::tolower(static_cast<unsigned char>(text[j])));
        if (w != "nan" && w != "inf") continue;
        // A match counts only as a word of its own: in "dominant" the "nan" follows a letter and
        // is passed over, while "-inf" and "nan," count. "infinity" counts although a letter
        // follows its "inf".
        const bool starts = i == 0 || !std::isalpha(static_cast<unsigned char>(text[i - 1]));
        const bool ends = i + 3 == text.size() ||
                          !std::isalpha(static_cast<unsigned char>(text[i + 3])) ||
                          text.compare(i, 8, "infinity") == 0;
        if (starts && ends) return true;
    }
    return false;
}

// The parameters that differ from the defaults, or "default parameters".
std::string described(const sim::RobotParams& p) {
    const sim::RobotParams d;
    std::string out;
    char b[96];
    if (p.battery_v != d.battery_v) {
        std::snprintf(b, sizeof b, " battery=%g V", p.battery_v);
        out += b;
    }
    for (const auto& info : sim::robot_param_table()) {
        if (p.*(info.field) == d.*(info.field)) continue;
        std::snprintf(b, sizeof b, " %s=%g", info.name, p.*(info.field));
        out += b;
    }
    return out.empty() ? " default parameters" : out;
}

}  // namespace

int run_analysis(const Options& o, std::FILE* out) {
    const sim::RobotParams& p = o.scenario.robot;
    const sim::StabilityReport r = sim::analyse_stability(p);
    std::string text = sim::format_stability(r, p);
    int status = !r.problem.empty()           ? kExitSimFailed
                 : r.loop.stable() && r.holds ? kExitOk
                                              : kExitUnstable;
    if (shows_non_number(text)) {
        text =
            "Balance loop: cannot analyse this robot: the linear model gives numbers that are "
            "not finite\n";
        status = kExitSimFailed;
    }
    std::fputs(("Robot:" + described(p) + "\n").c_str(), out);
    std::fputs(text.c_str(), out);
    // Output may be buffered, so a failed write can first show here; it then overrides the
    // analysis status.
    if (std::fflush(out) != 0) return kExitSimFailed;
    return status;
}

}  // namespace vardo::tool
