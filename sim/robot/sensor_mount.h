// The robot as its motion sensor feels it. The MPU-6050 sits on the board turned half a turn
// about the vertical: its X axis points backwards, its Y axis to the right, its Z axis up
// (the firmware tells the motion processor so with its mounting matrix). This turns the
// robot's true motion, in body axes (x forward, y left, z up), into the chip's axes, adding
// the sensor's attitude noise.
#pragma once

#include <cstdint>
#include <random>

#include "sim/mpu6050/motion.h"
#include "sim/robot/robot.h"

namespace vardo::sim {

// Body axes from chip axes, row-major: the mounting matrix of the board.
constexpr int kSensorMount[9] = {-1, 0, 0, 0, -1, 0, 0, 0, 1};

// What an ideal sensor mounted this way measures for a true motion (no noise).
mpu::Motion chip_motion(const RobotTruth& t, double gravity);

// The motion source of a run: the robot's truth at each moment the chip asks, with the pitch
// noise of the robot's parameters drawn once per millisecond (so repeated questions about one
// moment get one answer). Keep the robot alive for as long as the source is used.
class RobotMotion {
  public:
    RobotMotion(const Robot& robot, uint64_t seed);
    mpu::Motion operator()(uint64_t now);

  private:
    double noise();
    const Robot& robot_;
    std::mt19937_64 rng_;
    bool have_spare_ = false;
    double spare_ = 0;
    uint64_t slot_ = ~uint64_t{0};
    double slot_noise_deg_ = 0;
};

mpu::MotionSource robot_motion_source(const Robot& robot, uint64_t seed);

}  // namespace vardo::sim
