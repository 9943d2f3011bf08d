// vardo-sim: boots the firmware on the simulated robot, runs a scenario, prints the serial
// console as the robot sends it and a summary, and writes CSV, plot and trace files.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/trace/vcd.h"
#include "tools/vardo-sim/console.h"
#include "tools/vardo-sim/options.h"
#include "tools/vardo-sim/plot.h"
#include "tools/vardo-sim/summary.h"

namespace {

// What a trace records: the sensor bus and its interrupt, the motor drive lines.
using vardo::sim::PB;
const std::pair<vardo::sim::PinId, const char*> kTracedPins[] = {
    {{PB, 8}, "SCL"},  {{PB, 9}, "SDA"},   {{PB, 5}, "INT"},
    {{PB, 1}, "PWMA"}, {{PB, 13}, "AIN1"}, {{PB, 12}, "AIN2"},
    {{PB, 0}, "PWMB"}, {{PB, 14}, "BIN1"}, {{PB, 15}, "BIN2"},
};

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};

void make_parent_dirs(const std::string& file) {
    auto parent = std::filesystem::path(file).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vardo;
    using namespace vardo::tool;
    const std::string program = argc > 0 ? argv[0] : "vardo-sim";
    std::vector<std::string> args(argv + 1, argv + argc);
    ParseResult parsed = parse_options(args);
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), parsed.error.c_str());
        return 2;
    }
    const Options& o = parsed.options;
    if (o.help) {
        std::fputs(usage(program).c_str(), stdout);
        std::fputs("\nRobot parameters (--param NAME=VALUE), with their defaults:\n", stdout);
        std::fputs(parameter_table().c_str(), stdout);
        return 0;
    }

    std::unique_ptr<std::FILE, FileCloser> csv;
    if (!o.csv.empty()) {
        make_parent_dirs(o.csv);
        csv.reset(std::fopen(o.csv.c_str(), "w"));
        if (!csv) {
            std::fprintf(stderr, "%s: simulation failed: cannot write %s\n", program.c_str(),
                         o.csv.c_str());
            return 1;
        }
        std::fputs(
            "time_s,pitch_deg,pitch_rate_dps,cmd_left,cmd_right,wheel_left_m_s,wheel_right_m_s,"
            "speed_m_s,distance_m,current_left_a,current_right_a,held,fallen\n",
            csv.get());
    }

    ConsolePrinter printer(o.quiet ? nullptr : stdout);
    std::unique_ptr<sim::VcdTrace> vcd;
    std::string trace_note;
    sim::RunOptions ro;
    ro.record_samples = false;
    ro.on_console = [&](const sim::ConsoleByte& c) { printer.put(c.at, c.value); };
    ro.on_sample = [&](const sim::Sample& s) {
        if (!csv) return;
        std::fprintf(csv.get(), "%.3f,%.5f,%.4f,%.0f,%.0f,%.5f,%.5f,%.5f,%.5f,%.4f,%.4f,%d,%d\n",
                     s.t_s, s.pitch_deg, s.pitch_rate_dps, s.cmd[0], s.cmd[1], s.wheel_speed[0],
                     s.wheel_speed[1], s.speed, s.distance, s.current[0], s.current[1],
                     s.held ? 1 : 0, s.fallen ? 1 : 0);
    };
    ro.on_start = [&](sim::Board& b) {
        if (o.vcd.empty()) return;
        make_parent_dirs(o.vcd);
        vcd = std::make_unique<sim::VcdTrace>(b, o.vcd);
        for (const auto& [pin, name] : kTracedPins) vcd->add(pin, name);
        vcd->start();
    };
    ro.on_end = [&](sim::Board&) {
        if (!vcd) return;
        vcd->stop();
        trace_note = o.vcd + " (" + std::to_string(vcd->changes()) + " pin changes)";
        vcd.reset();
    };
    sim::RunResult s = sim::run_scenario(o.scenario, ro);
    csv.reset();
    if (!s.failure && s.released_s < 0) {
        s.failure = true;
        s.reason = "the control cycle never started: the robot was still held at the end";
    }
    if (!o.quiet && !printer.text().empty() && printer.text().back() != '\n')
        std::fputc('\n', stdout);
    std::fputs(format_summary(s, trace_note).c_str(), stdout);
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
