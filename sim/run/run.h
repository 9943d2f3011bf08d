// A scenario run: the firmware on the board, the motion sensor and the robot, from power-on
// to a chosen end, and what it recorded (samples of the robot's state, the console bytes,
// resets, the moments that matter). Used by the run tool, the closed-loop tests, the
// benchmarks and the emulated image alike.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/firmware/target.h"
#include "sim/mcu/board.h"
#include "sim/mpu6050/bus_timing.h"
#include "sim/robot/robot.h"
#include "sim/run/sensor_faults.h"
#include "sim/robot/sensor_mount.h"

namespace vardo::sim {

struct Push {
    double at_s = 0;
    double impulse_ns = 0;  // at the centre of mass, + = forward
};

// A bench action at a moment: the supply turned to a voltage, the robot taken in hand (at the
// pitch it has, or upright when lying) or let go, the MCU's reset line pulled.
struct BenchAction {
    enum Kind { Battery, Hold, LetGo, Reset } kind = Battery;
    double at_s = 0;
    double volts = 0;  // Battery
};

struct Scenario {
    double duration_s = 10;
    double tilt_deg = 5;              // held at this pitch until released
    std::optional<double> release_s;  // default: at the first control cycle
    std::vector<Push> pushes;
    uint64_t seed = 1;                   // of the sensor noise
    RobotParams robot;                   // battery voltage included
    std::vector<ScheduledFault> faults;  // of the sensor, its bus or its packets
    // The modelled sensor, or an ideal one that reports the truth (the robot and the
    // controller judged alone).
    SensorKind sensor = SensorKind::Modelled;
    // Each lands at the first step boundary at or after its moment (a reset at its moment).
    std::vector<BenchAction> actions;
};

// What a live bench adds while the run goes: each lands as its scenario twin would.
struct LiveInput {
    std::vector<Push> pushes;
    std::vector<ScheduledFault> faults;
    std::vector<BenchAction> actions;
    bool empty() const { return pushes.empty() && faults.empty() && actions.empty(); }
};

// The robot's state at the end of one step (every millisecond).
struct Sample {
    double t_s = 0;
    double pitch_deg = 0, pitch_rate_dps = 0;
    double cmd[2] = {0, 0};          // PWM counts as the pins carry them, + = forward
    double wheel_speed[2] = {0, 0};  // m/s
    double speed = 0, distance = 0;  // axle midpoint, m/s and m
    double current[2] = {0, 0};      // A
    bool held = false, fallen = false;
};

struct ConsoleByte {
    Ticks at = 0;
    uint8_t value = 0;
};

// A moment worth telling about.
struct RunEvent {
    enum Kind { Release, Push, PushIgnored, Fall, Reset, Fault, Action } kind;
    double at_s = 0;
    std::string what;
};

struct RunOptions {
    // What runs the firmware; nullptr: the linked firmware.
    FirmwareTarget* firmware = nullptr;
    // Keep every sample in the result (a long run may prefer on_sample alone).
    bool record_samples = true;
    std::function<void(const Sample&)> on_sample;
    // Keep every console byte in `console` and every reset in `events`. A firmware that
    // resets over and over (a sensor that never answers) prints its start-up line ~120 times
    // a second: a long run prefers on_console and on_reset alone.
    bool record_console = true;
    // A sample of the state at power-on (t = 0) before the first step's.
    bool initial_sample = false;
    std::function<void(const ConsoleByte&)> on_console;
    std::function<void(double at_s)> on_reset;
    // Called with the board before power-on (traces attach here) and after the end.
    std::function<void(Board&)> on_start, on_end;
    // Polled a few times a second of wall time; true ends the run as interrupted.
    std::function<bool()> stop;
    // Polled as `stop` is; a non-empty text ends the run as complete, the text its reason
    // (every expected console text has shown, say).
    std::function<std::string()> done;
    // A live bench: asked after every step's on_sample for what to add (moments not before
    // the step's end; a fault or reset from the next tick on).
    std::function<void(LiveInput&)> live;
    // Called at every control cycle.
    std::function<void()> on_cycle;
    // Called about every 0.2 s of wall time with the simulated and wall seconds so far.
    std::function<void(double sim_s, double wall_s)> on_progress;
};

struct RunResult {
    bool failure = false;      // the simulation itself failed (model error)
    bool interrupted = false;  // ended early by `stop`
    std::string reason;        // how the run ended
    double sim_s = 0, wall_s = 0;
    uint64_t cycles = 0;           // control cycles run (handler entries with the line low)
    uint64_t resets = 0;           // system resets of the MCU
    uint64_t debugger_resets = 0;  // of those, asked for by a debugger (monitor reset)
    uint64_t bench_resets = 0;     // of those, pressed on the bench (a reset action)
    bool killed = false;           // a debugger ended the run (kill)
    double boot_s = -1;            // power-on to the first control cycle; < 0: never
    double released_s = -1;        // < 0: never
    double fell_at_s = -1;         // < 0: did not fall
    bool fallen_at_end = false;
    double final_pitch = 0, distance_m = 0;
    // Pitch statistics from one second after release.
    double stats_from_s = 0;
    uint64_t stats_samples = 0;
    double pitch_mean = 0, pitch_std = 0, pitch_max_abs = 0;
    double max_speed = 0;  // largest |forward speed| after release, m/s
    std::vector<Sample> samples;
    std::vector<ConsoleByte> console;  // with RunOptions::record_console
    std::vector<RunEvent> events;      // resets only with RunOptions::record_console
    // What the sensor saw of the bus that breaks its datasheet without failing the run.
    struct BusNotes {
        // A timing rule it does not enforce, broken `count` times, at the shortest `worst`.
        struct Timing {
            mpu::BusTiming::Rule rule;
            uint64_t count;
            Ticks worst;
        };
        std::vector<Timing> timing;  // in the rules' order
        // SDA driven high by the MCU while the sensor pulled it low.
        uint64_t contention_count = 0;
        Ticks contention_longest = 0;
        bool empty() const { return timing.empty() && contention_count == 0; }
    } bus_notes;

    std::string console_text() const;  // the raw bytes
};

RunResult run_scenario(const Scenario& s, const RunOptions& o = {});

}  // namespace vardo::sim
