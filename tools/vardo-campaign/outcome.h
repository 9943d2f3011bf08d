// What one run did, read from vardo-sim's exit status, summary, CSV and console bytes, and
// the invariants every run must keep whatever its plan expects.
#pragma once

#include <cstddef>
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

// The telemetry checks, fed with the CSV as it comes (in pieces cut anywhere), so that a
// run's CSV is checked while the run goes and never needs to be kept whole.
class CsvCheck {
  public:
    void feed(const char* data, size_t n);
    // After the last piece: the findings, the largest wheel speed and whether the robot
    // stood (released, not fallen) in the last sample.
    std::vector<std::string> finish(double* max_wheel_speed, bool* upright_at_end);
    bool empty() const { return !any_; }  // not a byte came: no CSV written

  private:
    void line(const char* b, const char* e);
    std::string partial_;  // a line not ended yet
    bool any_ = false, header_ = true, bad_number_ = false, upright_ = false;
    size_t row_ = 1;
    double drive_from_ = -1, longest_ = 0, longest_at_ = 0, longest_pitch_ = 0, last_t_ = -1;
    double max_wheel_speed_ = 0;
    std::vector<std::string> findings_;
};

// A finished run: `wait_status` of its vardo-sim process, what it printed (`summary`), its
// telemetry as checked while it came, and its console bytes.
Outcome read_outcome(const Plan& plan, int wait_status, bool timed_out, const std::string& summary,
                     CsvCheck& csv, const std::string& console);

// The checks alone, on the files' contents (for tests of the checks themselves).
std::vector<std::string> check_csv(const std::string& csv, double* max_wheel_speed,
                                   bool* upright_at_end);
std::vector<std::string> check_console(const std::string& bytes);

}  // namespace vardo::campaign
