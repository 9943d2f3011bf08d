// The bench on the table: the board, the motion sensor at its bus pins with its INT wired,
// and the robot it sits on, seeded, the sensor feeling the robot's motion. Serves the
// scenario run, the benches and the tests alike.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "sim/firmware/target.h"
#include "sim/mcu/board.h"
#include "sim/mpu6050/mpu6050.h"
#include "sim/robot/robot.h"
#include "sim/robot/sensor_mount.h"

namespace vardo::sim {

struct RigConfig {
    bool robot = true;         // false: the sensor alone, on the table
    bool sensor_int = true;    // the chip's INT pin wired to the board
    bool sensor_noise = true;  // the chip's measurement noise on, it and the motion processor
    uint64_t seed = 1;         // seeded with this
    RobotParams robot_params;
    SensorKind sensor = SensorKind::Modelled;  // fitted to the robot (see fit_sensor)
};

class Rig {
  public:
    explicit Rig(const RigConfig& c = {});
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Installs the firmware. Every control cycle (see enter_handler) then calls `on_cycle`.
    void bind(FirmwareTarget& fw, std::function<void()> on_cycle = {});
    // The sensor interrupt's handler is being entered. With the sensor line low it is a
    // control cycle: counted, and a held robot waiting for it is let go. True if it was one.
    bool enter_handler();
    // Whether a held robot is let go at the first control cycle (on by default).
    void release_on_control_cycle(bool on) { release_on_cycle_ = on; }

    uint64_t cycles() const { return cycles_; }
    Ticks first_cycle_at() const { return first_cycle_at_; }  // kNever: none yet

    // First, so that it goes last: the sensor and the robot end their listeners and events
    // on it as they go.
    Board board;
    Mpu6050 sensor{board};
    std::optional<Robot> robot;

  private:
    bool release_on_cycle_ = true;
    uint64_t cycles_ = 0;
    Ticks first_cycle_at_ = kNever;
};

}  // namespace vardo::sim
