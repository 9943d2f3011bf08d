// The robot's true motion as the sensor stand-in delivers it: scales and signs of a
// sample, one sample per data-ready pulse in FIFO order, reproducible noise.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sim/doubles/imu_double.h"
#include "sim/robot/imu_feed.h"
#include "sim/robot/robot.h"

namespace vardo::sim {
namespace {

TEST(RobotImuFeed, SampleScalesAndSignsFollowTheSensorAxes) {
    struct Case {
        const char* what;
        RobotTruth truth;
        AttitudeSample expect;
    };
    auto truth = [](double pitch, double rate_y, double fx, double fz) {
        RobotTruth t;
        t.pitch_deg = pitch;
        t.rate_dps[1] = rate_y;
        t.specific_force[0] = fx;
        t.specific_force[2] = fz;
        return t;
    };
    // Expected values are raw counts at 16384 per g and 16.4 per degree per second, so 100 dps
    // gives 1640. At a 10 degree lean the forward axis reads -sin(10°) * 16384 = -2845 and the
    // vertical one cos(10°) * 16384 = 16135. Pitch stays in degrees.
    auto sample = [](float pitch, int16_t gy, int16_t ax, int16_t az) {
        AttitudeSample s;
        s.pitch = pitch;
        s.gyro[1] = gy;
        s.accel[0] = ax;
        s.accel[2] = az;
        return s;
    };
    const double g = 9.81;
    const Case cases[] = {
        {"upright at rest", truth(0, 0, 0, g), sample(0, 0, 0, 16384)},
        {"leaning forward 10 deg at rest",
         truth(10, 0, -g * std::sin(0.17453292519943295), g * std::cos(0.17453292519943295)),
         sample(10, 0, -2845, 16135)},
        {"falling forward at 100 dps", truth(3, 100, 0, g), sample(3, 1640, 0, 16384)},
        {"rates and forces beyond full scale saturate", truth(-20, -3000, 3 * g, -3 * g),
         sample(-20, -32768, 32767, -32768)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AttitudeSample s = attitude_sample(c.truth, g);
        EXPECT_FLOAT_EQ(s.pitch, c.expect.pitch);
        EXPECT_EQ(s.gyro[1], c.expect.gyro[1]);
        EXPECT_EQ(s.accel[0], c.expect.accel[0]);
        EXPECT_EQ(s.accel[2], c.expect.accel[2]);
    }
}

TEST(RobotImuFeed, TheRobotsTruthLeansAndFallsTheWaySamplesSay) {
    Board b;
    Robot r(b);
    r.hold(4);
    RobotTruth held = r.truth(b.now());
    EXPECT_DOUBLE_EQ(held.pitch_deg, 4);
    EXPECT_NEAR(held.specific_force[2], 9.81 * std::cos(4 * M_PI / 180), 1e-9);
    EXPECT_LT(held.specific_force[0], 0);  // gravity's share along the forward axis
    r.release();
    b.run_until(ms(200));
    RobotTruth t = r.truth(b.now());
    EXPECT_GT(t.pitch_deg, 4);
    EXPECT_GT(t.rate_dps[1], 0);                                        // pitching forward
    // A turn about y by the pitch has sin(pitch / 2) as its y component; dividing by 360 instead
    // of 180 halves the angle while converting it to radians.
    EXPECT_NEAR(t.quat[2], std::sin(t.pitch_deg * M_PI / 360), 1e-12);  // about +y
}

// Members are built in declaration order, so the board must stay first and the feed last, since
// each takes those before it. The robot is held at 7 degrees and never released, so any departure
// from 7 in a sample is noise.
struct FeedFixture {
    Board b;
    ImuDouble imu{b};
    Robot robot{b};
    RobotImuFeed feed;
    explicit FeedFixture(uint64_t seed) : feed(b, imu, robot, seed) {
        robot.hold(7);
        // The MCU's pull-up holds the line high between the sensor's pulses.
        b.pins().drive({PB, 5}, Source::McuPull, Strength::InternalPull, true);
        imu.start_pulses();
    }
    std::vector<float> take(size_t n) {
        std::vector<float> out;
        // Two periods are allowed per wanted sample, so a feed that delivers nothing ends the loop
        // with a short result instead of hanging.
        for (size_t pulses = 0; pulses < 2 * n && out.size() < n; ++pulses) {
            b.run_until(b.now() + imu.period);
            while (auto s = imu.source()) out.push_back(s->pitch);
        }
        return out;
    }
};

TEST(RobotImuFeed, OneSamplePerPulseOldestFirstAndAFullQueueDropsTheOldest) {
    FeedFixture f(1);
    // The extra 100 us puts the check just past the third pulse and well before the fourth.
    f.b.run_until(f.imu.period * 3 + us(100));
    EXPECT_EQ(f.feed.waiting(), 3u);
    for (int i = 0; i < 3; ++i) {
        auto s = f.imu.source();
        ASSERT_TRUE(s.has_value());
        EXPECT_NEAR(s->pitch, 7, 0.2);
    }
    EXPECT_FALSE(f.imu.source().has_value());

    f.feed.capacity = 4;
    f.b.run_until(f.b.now() + f.imu.period * 10);
    EXPECT_EQ(f.feed.waiting(), 4u);
    // The count includes dropped samples: 3 read above plus 10 new ones make 13, of which 4 wait
    // and 6 were pushed out.
    EXPECT_EQ(f.feed.samples_taken(), 13u);
}

TEST(RobotImuFeed, PitchNoiseHasItsSizeAndTheSeedRepeatsIt) {
    std::vector<float> a = FeedFixture(5).take(2000);
    std::vector<float> again = FeedFixture(5).take(2000);
    std::vector<float> other = FeedFixture(6).take(2000);
    EXPECT_EQ(a, again);
    EXPECT_NE(a, other);
    double sum = 0, sq = 0;
    for (float p : a) {
        sum += p - 7;
        sq += (p - 7) * (p - 7);
    }
    const double mean = sum / a.size(), sd = std::sqrt(sq / a.size() - mean * mean);
    // With 2000 independent draws of deviation 0.02 the mean strays by about 0.02 / sqrt(2000) =
    // 0.00045, so 0.002 leaves over four times that.
    EXPECT_NEAR(mean, 0, 0.002);
    EXPECT_NEAR(sd, 0.02, 0.002);
}

}  // namespace
}  // namespace vardo::sim
