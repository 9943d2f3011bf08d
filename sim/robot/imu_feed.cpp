/*
 * Each time the sensor interrupt pin is reported low, the feed samples the robot's true motion,
 * adds pitch noise and queues the result in counts. The source callback installed on the double
 * hands out the oldest entry. Both callbacks reach the feed through a weak pointer to a shared
 * cell, so a pin listener that outlives the feed does nothing.
 */
#include "sim/robot/imu_feed.h"

#include <algorithm>
#include <cmath>

namespace vardo::sim {

namespace {
constexpr PinId kSensorInt{PB, 5};

int16_t to_counts(double v) {
    return static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
}
}  // namespace

AttitudeSample attitude_sample(const RobotTruth& t, double gravity) {
    AttitudeSample s;
    s.pitch = static_cast<float>(t.pitch_deg);
    s.roll = static_cast<float>(t.roll_deg);
    for (int i = 0; i < 3; ++i) {
        s.gyro[i] = to_counts(t.rate_dps[i] * kGyroLsbPerDps);
        // Dividing by gravity turns m/s^2 into g; exactly 2 g would be 32768 and is clamped to
        // 32767.
        s.accel[i] = to_counts(t.specific_force[i] / gravity * kAccelLsbPerG);
    }
    return s;
}

RobotImuFeed::RobotImuFeed(Board& b, ImuDouble& imu, Robot& robot, uint64_t seed)
    : b_(b), imu_(imu), robot_(robot), rng_(seed), self_(std::make_shared<RobotImuFeed*>(this)) {
    std::weak_ptr<RobotImuFeed*> self = self_;
    b_.pins().listen(kSensorInt, [self](PinId, bool level) {
        auto s = self.lock();
        if (s && *s && !level) (*s)->take_sample();
    });
    imu_.source = [self]() -> std::optional<AttitudeSample> {
        auto s = self.lock();
        // An empty queue yields no sample rather than repeating the last one.
        if (!s || !*s || (*s)->fifo_.empty()) return std::nullopt;
        AttitudeSample a = (*s)->fifo_.front();
        (*s)->fifo_.pop_front();
        return a;
    };
}

RobotImuFeed::~RobotImuFeed() {
    *self_ = nullptr;
    imu_.source = nullptr;
}

// Standard normal deviate (Box-Muller on the 64-bit Mersenne Twister: the same numbers on
// every platform for a seed).
double RobotImuFeed::noise() {
    // Each pair of uniform draws yields two deviates; the second waits here for the next call.
    if (have_spare_) {
        have_spare_ = false;
        return spare_;
    }
    constexpr double kTwoPi = 6.283185307179586;
    // The added 1.0 keeps log() away from zero.
    double u1 = (static_cast<double>(rng_() >> 11) + 1.0) * 0x1.0p-53;  // (0, 1]
    double u2 = static_cast<double>(rng_() >> 11) * 0x1.0p-53;          // [0, 1)
    double r = std::sqrt(-2.0 * std::log(u1));
    spare_ = r * std::sin(kTwoPi * u2);
    have_spare_ = true;
    return r * std::cos(kTwoPi * u2);
}

void RobotImuFeed::take_sample() {
    RobotTruth t = robot_.truth(b_.now());
    // Only the pitch angle is disturbed; rates and forces stay exact.
    t.pitch_deg += robot_.params().pitch_noise_deg * noise();
    fifo_.push_back(attitude_sample(t, robot_.params().gravity));
    while (fifo_.size() > capacity) fifo_.pop_front();
    // Counts samples later dropped by overflow as well.
    ++taken_;
}

}  // namespace vardo::sim
