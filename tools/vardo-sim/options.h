// The run tool's command line: what scenario to run, what to write, what to expect.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/run/run.h"

namespace vardo::tool {

// Exit status of the tool.
enum Exit {
    kExitOk = 0,           // the run completed and every expectation held
    kExitExpectation = 1,  // an expectation failed
    kExitUsage = 2,        // bad command line or output path
    kExitSimFailed = 3,    // the simulation failed (model error, output not written)
    kExitUnstable = 4,     // --analyse: the controller cannot hold this robot
    kExitTimeout = 5,      // --timeout: the wall-clock limit ended the run
    kExitKilled = 6,       // a debugger killed the run (--gdb)
    kExitBench = 7,        // --serve, --serial: the port is taken, the device cannot be used
    kExitInterrupted = 130,
};

struct Options {
    sim::Scenario scenario;
    std::string vcd, csv, plot, console, html;  // output files; empty: none
    std::string image;      // an MCU image to run on the emulated core; empty: the linked firmware
    bool vcd_pwm = false;   // the PWM lines' waveform in the trace
    int gdb_port = -1;      // serve GDB on this port (0: any free one); -1: no debugger
    bool exact = false;     // with an image: every instruction executed, no shortcut
    bool pty = false;       // the console on a pseudo-terminal too
    bool realtime = false;  // paced to the wall clock (implied by pty)

    unsigned vcd_unit_ns = 1000;  // the trace's time step
    bool pty_wait = false;        // power on only once a reader has the terminal open

    std::vector<std::string> expect_text, fail_text;
    enum class End { Any, Upright, Fallen } expect_end = End::Any;
    bool quiet = false;
    bool help = false;
    bool param_list = false;
    bool analyse = false;  // the stability margins instead of a run
    bool version = false;
    double timeout_s = 0;        // wall-clock limit of the run; 0: none
    bool end_on_expect = false;  // end the run once every --expect-text has shown
    std::string summary_json;    // the summary's facts as JSON to this file; empty: none
    // --serve: the live page on this address and port (0: a free one); port -1: not served.
    std::string serve_addr = "127.0.0.1";
    int serve_port = -1;
    // --serial: a real robot's telemetry from this device instead of a run; read for this
    // many wall seconds (--duration; 0: until interrupted).
    std::string serial;
    double serial_duration_s = 0;
    double speed = 1;  // when served: simulated seconds per wall second; 0: as fast as it goes
};

// A speed as the page and --speed take it: a factor 0.01..100 or "max" (0). False if not.
bool parse_speed(const std::string& text, double* speed);

struct ParseResult {
    Options options;
    std::string error;  // empty when the command line is good
};

ParseResult parse_options(const std::vector<std::string>& args);
std::string usage(const std::string& program);
// The robot parameters that --param accepts: name, default, range and unit, one per line.
std::string parameter_table();

}  // namespace vardo::tool
