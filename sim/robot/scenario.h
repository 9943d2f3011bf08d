// A run of the firmware on the simulated robot: options of a scenario, the run itself with
// its console, CSV and statistics, and the summary a person reads afterwards.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/mcu/board.h"
#include "sim/robot/robot.h"

namespace vardo::sim {

struct ScenarioOptions {
    double duration_s = 10;
    double tilt_deg = 5;
    std::vector<std::pair<double, double>> pushes;  // time (s), impulse (N s)
    std::optional<double> release_s;                // default: when the control cycle runs
    double battery_v = 12;
    uint64_t seed = 1;
    std::vector<std::pair<std::string, double>> params;  // robot parameter overrides
    // Faults of the sensor on the bus: "absent", "sda-low", "no-pullups", "id=0xNN",
    // "nack=K" (the K-th byte of every transaction refused).
    std::vector<std::string> sensor_faults;
    std::string vcd, csv, plot;
    bool quiet = false;
    bool help = false;
};

struct ParseResult {
    ScenarioOptions options;
    std::string error;  // empty when the command line is good
};

ParseResult parse_options(const std::vector<std::string>& args);
std::string usage(const std::string& program);
// Names of the robot parameters that --param accepts, with their defaults, one per line.
std::string parameter_table();

// Prints the robot's serial output as it is sent: a time stamp before every line that has
// text, carriage returns dropped, bytes that are not printable ASCII as \xNN, and a line
// still open after a pause of 100 ms closed before the next text.
class ConsolePrinter {
  public:
    explicit ConsolePrinter(std::FILE* out) : out_(out) {}
    void put(Ticks at, uint8_t byte);
    const std::string& text() const { return text_; }

  private:
    static constexpr Ticks kPause = ms(100);
    std::FILE* out_;
    bool line_start_ = true;
    Ticks last_ = 0;
    std::string text_;
};

struct RunSummary {
    bool failure = false;  // the simulation itself failed
    std::string reason;    // how the run ended
    double sim_s = 0, wall_s = 0, speed_factor = 0;
    uint64_t cycles = 0;      // control cycles run (handler entries with the line low)
    uint64_t resets = 0;      // system resets of the MCU during the run
    double released_s = -1;   // when the robot was let go; < 0: never
    double stats_from_s = 0;  // pitch statistics start here (one second after release)
    uint64_t samples = 0;
    double pitch_mean = 0, pitch_std = 0, pitch_max_abs = 0;
    double max_speed = 0;  // largest |forward speed| after release, m/s
    bool fell = false;
    double fell_at_s = -1;
    double distance_m = 0;
    double final_pitch = 0;
    std::string console;     // everything the robot printed, escaped as printed
    std::string trace_note;  // what happened to the VCD request
};

// Boots the firmware on a simulated robot and runs the scenario. The console goes to
// `console` live (nullptr: not printed). Writes the CSV and VCD files the options ask for.
RunSummary run_scenario(const ScenarioOptions& o, std::FILE* console);
std::string format_summary(const RunSummary& s);
// Makes a PNG of pitch, motor commands and wheel speed from a run's CSV with gnuplot.
// Returns an empty string or what went wrong.
std::string plot_csv(const std::string& csv, const std::string& png);

}  // namespace vardo::sim
