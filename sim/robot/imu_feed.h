// Feeds the robot's true motion to the motion sensor stand-in: at every data-ready pulse
// the sensor takes a sample (true attitude plus pitch noise), queued as in the sensor's
// FIFO; each read-out takes the oldest waiting sample.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <random>

#include "sim/doubles/imu_double.h"
#include "sim/robot/robot.h"

namespace vardo::sim {

// Sensor scales of the read-out: +-2000 dps and +-2 g full scale.
constexpr double kGyroLsbPerDps = 16.4;
constexpr double kAccelLsbPerG = 16384.0;

// The sample a sensor would give for a true motion (no noise).
AttitudeSample attitude_sample(const RobotTruth& t, double gravity);

class RobotImuFeed {
  public:
    // Construct after the board, the double and the robot; destroy before them.
    RobotImuFeed(Board& b, ImuDouble& imu, Robot& robot, uint64_t seed);
    ~RobotImuFeed();
    RobotImuFeed(const RobotImuFeed&) = delete;
    RobotImuFeed& operator=(const RobotImuFeed&) = delete;

    // Samples the sensor could still hold: older ones are lost (FIFO overflow).
    size_t capacity = 32;
    size_t waiting() const { return fifo_.size(); }
    uint64_t samples_taken() const { return taken_; }

  private:
    void take_sample();
    double noise();

    Board& b_;
    ImuDouble& imu_;
    Robot& robot_;
    std::mt19937_64 rng_;
    std::deque<AttitudeSample> fifo_;
    uint64_t taken_ = 0;
    bool have_spare_ = false;
    double spare_ = 0;
    std::shared_ptr<RobotImuFeed*> self_;
};

}  // namespace vardo::sim
