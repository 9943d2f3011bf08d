// Whole runs of the command with and without --exact (every wait run access by access, or
// instruction by instruction with --image): the console, CSV and trace must be the same bytes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "tests/command.h"

namespace vardo::test {

struct ExactScenario {
    const char* name;
    const char* args;
};

inline void PrintTo(const ExactScenario& s, std::ostream* os) {
    *os << s.name << " (" << s.args << ")";
}

// The runs both builds compare: boot, balance, a push, faults in the boot and while
// balancing, a low battery, a fall.
inline const ExactScenario kExactScenarios[] = {
    {"default", "--duration 3"},
    {"push", "--duration 4 --push 3:0.5"},
    {"fault_in_boot", "--duration 2 --fault nack=3@0.15"},
    // no sensor: the firmware restarts itself over and over
    {"resets_in_boot", "--duration 1.5 --fault absent@0"},
    {"fault_in_balance", "--duration 3 --fault stall@2.2"},
    {"battery_low", "--duration 3 --battery 9"},
    {"tilt35", "--duration 3 --tilt 35"}};

inline std::string exact_scenario_name(const ::testing::TestParamInfo<ExactScenario>& i) {
    return i.param.name;
}

inline std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs `vardo-sim --quiet ARGS` once as it is and once with --exact, its files in `dir`.
inline void expect_exact_gives_the_same_files(const std::string& dir, const std::string& args) {
    std::filesystem::create_directories(dir);
    std::string files[2][3];
    for (int exact = 0; exact < 2; ++exact) {
        const std::string base = dir + (exact ? "/exact" : "/whole");
        const std::string cmd = std::string(VARDO_BINARY_DIR) +
                                "/tools/vardo-sim/vardo-sim --quiet " + args +
                                (exact ? " --exact" : "") + " --console " + base +
                                ".console --csv " + base + ".csv --vcd " + base + ".vcd 2>&1";
        const CommandResult r = run_command(cmd);
        ASSERT_TRUE(r.status == 0 || r.status == 1) << cmd << "\n" << r.out;
        for (int f = 0; f < 3; ++f)
            files[exact][f] = slurp(base + (f == 0 ? ".console" : f == 1 ? ".csv" : ".vcd"));
    }
    EXPECT_FALSE(files[1][0].empty());
    EXPECT_GT(files[1][2].size(), 1000u);
    EXPECT_TRUE(files[0][0] == files[1][0]) << "console differs";
    EXPECT_TRUE(files[0][1] == files[1][1]) << "CSV differs";
    EXPECT_TRUE(files[0][2] == files[1][2]) << "trace differs";
    std::filesystem::remove_all(dir);
}

}  // namespace vardo::test
