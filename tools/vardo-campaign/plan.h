// A campaign's plan: what varies, how, and what makes a run pass; expanded into runs, each a
// vardo-sim command line.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vardo::campaign {

// What the run tool accepts: the robot parameters with defaults and ranges (from
// `vardo-sim --param list`), and a check of any other argument (`vardo-sim ARGS --help`).
struct SimInfo {
    struct Param {
        double def = 0, min = 0, max = 0;
    };
    std::map<std::string, Param> params;
    // Returns an empty string when vardo-sim accepts these arguments, else its message.
    std::string (*check_args)(const std::string& sim,
                              const std::vector<std::string>& args) = nullptr;
    std::string sim;  // path of vardo-sim
};

// One value of an axis: a number or a word (a fault kind, a push direction).
struct Value {
    bool is_text = false;
    double num = 0;
    std::string text;
    std::string str() const;
};

struct Axis {
    std::string name;           // tilt, battery, seed, param.NAME, push.at, fault.kind, ...
    std::vector<Value> values;  // a list (grid) or choices (sample)
    bool sampled = false;       // drawn by the [sample], else a grid axis
    bool range = false;         // sample: uniform over [from, to]
    double from = 0, to = 0;
    std::pair<uint32_t, uint32_t> at;  // line and column in the plan
};

struct Run {
    int64_t id = 0, point = 0;
    uint64_t seed = 1;
    std::vector<std::pair<std::string, Value>> inputs;  // the axes' values of its point
    std::vector<std::string> args;                      // vardo-sim's arguments
};

struct Plan {
    std::string name, description, path, text;
    double duration = 10;
    std::vector<uint64_t> seeds{1};
    std::string image;   // MCU image, empty: the PC build
    double timeout = 0;  // wall seconds a run may take
    bool sample = false;
    uint64_t sample_seed = 1;
    int64_t sample_count = 0;
    std::vector<Axis> axes;  // grid or sample axes
    std::vector<std::pair<std::string, Value>> fixed;
    // Expectations
    std::optional<bool> expect_upright, expect_boot;
    std::optional<int64_t> max_resets;
    std::vector<std::string> expect_text, fail_text;
    // The report's stability maps: X and Y axes (Y empty: one row).
    std::vector<std::pair<std::string, std::string>> maps;
    // A map shows only the runs whose other axes are at the robot's defaults (else: all).
    bool maps_at_defaults = false;
    std::map<std::string, double> defaults;  // axis name -> the run tool's default

    std::vector<Run> expand() const;
    uint64_t fingerprint() const;
};

struct PlanError {
    std::string where;  // FILE:LINE
    std::string why;
    std::string str() const { return where + ": " + why; }
};

// Reads and checks a plan; nothing is run. `info` null: no checks against the run tool
// (reading back a plan stored in a database).
std::optional<Plan> parse_plan(const std::string& text, const std::string& path,
                               const SimInfo* info, PlanError* err);

std::string fmt_num(double v);
std::string shell_quote(const std::string& s);

}  // namespace vardo::campaign
