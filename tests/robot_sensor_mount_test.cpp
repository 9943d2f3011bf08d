// The robot's true motion as the MPU-6050 on its board feels it: chip axes from body axes
// per the mounting, consistent with the orientation code the firmware hands the motion
// processor, and reproducible attitude noise.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "sim/robot/robot.h"
#include "sim/robot/sensor_mount.h"

namespace vardo::sim {
namespace {

constexpr double kDeg = std::numbers::pi / 180;

// Body vector from chip vector as the motion processor reads the orientation code the
// firmware writes (0xAC: three 3-bit fields, row 0 lowest; bits 1..0 the chip axis, bit 2
// negate).
void body_from_chip(unsigned code, const double chip[3], double body[3]) {
    for (int r = 0; r < 3; ++r) {
        unsigned f = (code >> (3 * r)) & 7;
        body[r] = (f & 4 ? -1 : 1) * chip[f & 3];
    }
}

// Pitch as the firmware computes it from a quaternion, and the quaternion's rotation of a
// vector (frame -> world).
double pitch_of(const double q[4]) {
    return std::asin(-2 * q[1] * q[3] + 2 * q[0] * q[2]) / kDeg;
}
void rotate(const double q[4], const double v[3], double out[3]) {
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    const double m[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                            {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                            {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
    for (int i = 0; i < 3; ++i) out[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
}

RobotTruth leaning(double pitch_deg, double yaw_deg, double rate_y_dps) {
    RobotTruth t;
    const double th = pitch_deg * kDeg, ps = yaw_deg * kDeg;
    t.pitch_deg = pitch_deg;
    t.yaw_deg = yaw_deg;
    t.rate_dps[1] = rate_y_dps;
    t.specific_force[0] = -9.81 * std::sin(th);
    t.specific_force[2] = 9.81 * std::cos(th);
    t.quat[0] = std::cos(ps / 2) * std::cos(th / 2);
    t.quat[1] = -std::sin(ps / 2) * std::sin(th / 2);
    t.quat[2] = std::cos(ps / 2) * std::sin(th / 2);
    t.quat[3] = std::sin(ps / 2) * std::cos(th / 2);
    return t;
}

TEST(SensorMount, ChipAxesAreTheBodysTurnedHalfATurnAboutTheVertical) {
    struct Case {
        const char* what;
        RobotTruth truth;
        double accel_g[3];
        double gyro_dps[3];
    };
    const double s10 = std::sin(10 * kDeg), c10 = std::cos(10 * kDeg);
    const Case cases[] = {
        {"upright at rest", leaning(0, 0, 0), {0, 0, 1}, {0, 0, 0}},
        // Leaning forward: gravity's share falls on the chip's +X, which points backwards.
        {"leaning forward 10 deg", leaning(10, 0, 0), {s10, 0, c10}, {0, 0, 0}},
        {"pitching forward at 100 dps", leaning(0, 0, 100), {0, 0, 1}, {0, -100, 0}},
        {"leaning back 10 deg, turned 30 deg", leaning(-10, 30, 0), {-s10, 0, c10}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mpu::Motion m = chip_motion(c.truth, 9.81);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(m.accel_g[i], c.accel_g[i], 1e-12) << i;
            EXPECT_NEAR(m.gyro_dps[i], c.gyro_dps[i], 1e-12) << i;
        }
        // The chip's attitude carries gravity onto its accelerometer reading.
        const double up[3] = {0, 0, 1};
        double chip_up[3];
        double inv[4] = {m.quat[0], -m.quat[1], -m.quat[2], -m.quat[3]};
        rotate(inv, up, chip_up);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(chip_up[i], m.accel_g[i], 1e-12) << i;
        // Turned back into body axes with the firmware's orientation code, the readings and
        // the attitude give the robot's own pitch with its sign.
        double body[3];
        body_from_chip(0xAC, m.accel_g, body);
        EXPECT_NEAR(std::atan2(-body[0], body[2]) / kDeg, c.truth.pitch_deg, 1e-9);
        body_from_chip(0xAC, m.gyro_dps, body);
        EXPECT_NEAR(body[1], c.truth.rate_dps[1], 1e-12);
        const double mount_back[4] = {0, 0, 0, -1};  // body -> chip: half a turn back
        double qb[4];
        const double* q = m.quat;
        const double* r = mount_back;
        qb[0] = q[0] * r[0] - q[1] * r[1] - q[2] * r[2] - q[3] * r[3];
        qb[1] = q[0] * r[1] + q[1] * r[0] + q[2] * r[3] - q[3] * r[2];
        qb[2] = q[0] * r[2] - q[1] * r[3] + q[2] * r[0] + q[3] * r[1];
        qb[3] = q[0] * r[3] + q[1] * r[2] - q[2] * r[1] + q[3] * r[0];
        EXPECT_NEAR(pitch_of(qb), c.truth.pitch_deg, 1e-9);
    }
}

TEST(SensorMount, TheRobotsTruthLeansAndFallsTheWayTheChipFeelsIt) {
    Board b;
    Robot r(b);
    r.hold(4);
    mpu::MotionSource source = robot_motion_source(r, 1);
    r.release();
    b.run_until(ms(200));
    RobotTruth t = r.truth(b.now());
    EXPECT_GT(t.pitch_deg, 4);
    mpu::Motion m = source(b.now());
    EXPECT_LT(m.gyro_dps[1], 0);  // pitching forward: negative about the chip's Y
    EXPECT_GT(m.accel_g[0], 0);
}

std::vector<double> noisy_pitch(uint64_t seed, int n) {
    Board b;
    Robot r(b);
    r.hold(7);
    RobotMotion motion(r, seed);
    std::vector<double> out;
    for (int i = 0; i < n; ++i) {
        mpu::Motion m = motion(ms(static_cast<uint64_t>(i)));
        EXPECT_EQ(motion(ms(static_cast<uint64_t>(i)) + us(300)).accel_g[0], m.accel_g[0])
            << "one draw per millisecond";
        out.push_back(std::atan2(m.accel_g[0], m.accel_g[2]) / kDeg);
    }
    return out;
}

TEST(SensorMount, AttitudeNoiseHasItsSizeAndTheSeedRepeatsIt) {
    std::vector<double> a = noisy_pitch(5, 2000);
    EXPECT_EQ(a, noisy_pitch(5, 2000));
    EXPECT_NE(a, noisy_pitch(6, 2000));
    double sum = 0, sq = 0;
    for (double p : a) {
        sum += p - 7;
        sq += (p - 7) * (p - 7);
    }
    const double mean = sum / a.size(), sd = std::sqrt(sq / a.size() - mean * mean);
    EXPECT_NEAR(mean, 0, 0.002);
    EXPECT_NEAR(sd, 0.02, 0.002);
}

}  // namespace
}  // namespace vardo::sim
