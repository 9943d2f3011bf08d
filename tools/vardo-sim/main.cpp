// vardo-sim: boots the firmware on the simulated robot, runs a scenario, prints the serial
// console as the robot sends it and a summary, and writes CSV, plot and trace files.
#include <cstdio>
#include <string>
#include <vector>

#include "sim/robot/scenario.h"

int main(int argc, char** argv) {
    using namespace vardo::sim;
    const std::string program = argc > 0 ? argv[0] : "vardo-sim";
    std::vector<std::string> args(argv + 1, argv + argc);
    ParseResult parsed = parse_options(args);
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), parsed.error.c_str());
        return 2;
    }
    const ScenarioOptions& o = parsed.options;
    if (o.help) {
        std::fputs(usage(program).c_str(), stdout);
        std::fputs("\nRobot parameters (--param NAME=VALUE), with their defaults:\n", stdout);
        std::fputs(parameter_table().c_str(), stdout);
        return 0;
    }

    RunSummary s = run_scenario(o, stdout);
    if (!o.quiet && !s.console.empty() && s.console.back() != '\n') std::fputc('\n', stdout);
    std::fputs(format_summary(s).c_str(), stdout);
    std::fflush(stdout);
    if (s.failure) {
        std::fprintf(stderr, "%s: simulation failed: %s\n", program.c_str(), s.reason.c_str());
        return 1;
    }
    if (!o.csv.empty()) std::printf("csv:               %s\n", o.csv.c_str());
    if (!o.plot.empty()) {
        std::string err = plot_csv(o.csv, o.plot);
        if (err.empty()) {
            std::printf("plot:              %s\n", o.plot.c_str());
        } else {
            std::fprintf(stderr, "%s: no plot: %s\n", program.c_str(), err.c_str());
        }
    }
    return 0;
}
