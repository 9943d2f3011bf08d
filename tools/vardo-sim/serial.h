// A real robot's telemetry: the serial port of a USB-serial adapter read at the firmware's
// 128000 baud 8N1, its lines parsed into the values the firmware prints, logged, and served
// on the live page like a simulated run (the robot drawn from Angle_Balance).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "tools/vardo-sim/options.h"

namespace vardo::tool {

constexpr unsigned kTelemetryBaud = 128000;

// One telemetry line, "Name=number" (a line end and carriage returns already taken off).
struct TelemetryValue {
    std::string name;
    double value = 0;
};
// The value, or nothing when the line is not one (start-up text, noise, a cut-off line).
std::optional<TelemetryValue> parse_telemetry(const std::string& line);

// The port opened raw at `baud` 8N1: the descriptor, or -1 with what is wrong in `why`
// (no such device, not a terminal, the baud rate refused, ...).
int open_serial(const std::string& path, unsigned baud, std::string* why);

// --serial: reads the port until the end (--duration in wall seconds, or a signal), the
// console to stdout, every line to --csv, the page on --serve. Returns the exit status.
// `ending` says when a signal has asked for the end.
int run_serial(const std::string& program, const Options& o, const std::function<bool()>& ending);

}  // namespace vardo::tool
