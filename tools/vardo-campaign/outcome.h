// What one run did, read from vardo-sim's exit status, summary, CSV and console bytes, and
// the invariants every run must keep whatever its plan expects.
#pragma once

#include <string>
#include <vector>

#include "tools/vardo-campaign/plan.h"

namespace vardo::campaign {

struct Outcome {
    std::string result;    // pass, fail (an expectation), error (vardo-sim refused or failed),
                           // died (a signal), timeout (beyond its wall-time bound)
    int exit_status = -1;  // vardo-sim's exit status; 128+N for signal N
    bool upright = false, boot_done = false;
    double fell_at = -1, boot_s = -1;
    int resets = 0;
    double pitch_std = -1, pitch_max = -1, max_wheel_speed = 0;
    std::vector<std::string> expectation_failures;
    std::vector<std::string> findings;  // broken invariants
    double wall_s = 0;
};

// The firmware's fall angle: beyond it the motors must stop within a control cycle.
constexpr double kFallAngleDeg = 40, kCycleS = 0.005;
constexpr double kPwmPeriod = 7200;  // a motor command's magnitude never exceeds it

// Reads a finished run's files. `status` is the wait status of the vardo-sim process.
Outcome read_outcome(const Plan& plan, int wait_status, bool timed_out, const std::string& summary,
                     const std::string& csv_path, const std::string& console_path);

// The checks alone, on the files' contents (for tests of the checks themselves).
std::vector<std::string> check_csv(const std::string& csv, double* max_wheel_speed,
                                   bool* upright_at_end);
std::vector<std::string> check_console(const std::string& bytes);

}  // namespace vardo::campaign
