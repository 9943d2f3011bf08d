// The robot as its motion sensor feels it. The MPU-6050 sits on the board turned half a turn
// about the vertical: its X axis points backwards, its Y axis to the right, its Z axis up
// (the firmware tells the motion processor so with its mounting matrix). This turns the
// robot's true motion, in body axes (x forward, y left, z up), into the chip's axes, adding
// the sensor's attitude noise; and fits the chip with the sensor's parameters of the robot
// (offsets, noise, the fusion's errors), or makes it an ideal sensor.
#pragma once

#include <cstdint>
#include <random>

#include "sim/mpu6050/dmp.h"
#include "sim/mpu6050/motion.h"
#include "sim/mpu6050/sensor_core.h"
#include "sim/robot/robot.h"

namespace vardo::sim {

class Mpu6050;

// Body axes from chip axes, row-major: the mounting matrix of the board.
constexpr int kSensorMount[9] = {-1, 0, 0, 0, -1, 0, 0, 0, 1};

// What an ideal sensor mounted this way measures for a true motion (no noise).
mpu::Motion chip_motion(const RobotTruth& t, double gravity);

// The sensor's part as the robot's parameters describe it (zero-rate and zero-g outputs in
// the chip's axes, noise densities), starting from `part` (its sensitivity, self-test).
mpu::PartTraits sensor_part(const RobotParams& p, mpu::PartTraits part = {});
// The fusion's errors as the robot's parameters describe them.
mpu::FusionModel sensor_fusion(const RobotParams& p);

// The motion source of a run: the robot's truth at each moment the chip asks, with the pitch
// noise of the robot's parameters drawn once per millisecond (so repeated questions about one
// moment get one answer; none with attitude_noise false). Keep the robot alive for as long
// as the source is used.
class RobotMotion {
  public:
    RobotMotion(const Robot& robot, uint64_t seed, bool attitude_noise = true);
    mpu::Motion operator()(uint64_t now);

  private:
    double noise();
    const Robot& robot_;
    std::mt19937_64 rng_;
    bool attitude_noise_;
    bool have_spare_ = false;
    double spare_ = 0;
    uint64_t slot_ = ~uint64_t{0};
    double slot_noise_deg_ = 0;
};

mpu::MotionSource robot_motion_source(const Robot& robot, uint64_t seed,
                                      bool attitude_noise = true);

// The sensor a run puts on the robot: the modelled one (noise seeded, the part and the fusion
// from the robot's parameters) or the ideal one (no noise, offsets or fusion errors: each
// packet the truth, quantised), feeling the robot's motion. The bus and the chip's registers
// behave the same either way.
enum class SensorKind { Modelled, Ideal };
void fit_sensor(Mpu6050& chip, const Robot& robot, uint64_t seed,
                SensorKind kind = SensorKind::Modelled);

}  // namespace vardo::sim
