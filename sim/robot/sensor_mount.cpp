#include "sim/robot/sensor_mount.h"

#include <cmath>
#include <memory>
#include <numbers>

#include "sim/mpu6050/mpu6050.h"

namespace vardo::sim {

namespace {

// q * r for quaternions w, x, y, z.
void quat_mul(const double q[4], const double r[4], double out[4]) {
    out[0] = q[0] * r[0] - q[1] * r[1] - q[2] * r[2] - q[3] * r[3];
    out[1] = q[0] * r[1] + q[1] * r[0] + q[2] * r[3] - q[3] * r[2];
    out[2] = q[0] * r[2] - q[1] * r[3] + q[2] * r[0] + q[3] * r[1];
    out[3] = q[0] * r[3] + q[1] * r[2] - q[2] * r[1] + q[3] * r[0];
}

// Chip vector from body vector: the transpose of the mounting matrix.
void body_to_chip(const double body[3], double chip[3]) {
    for (int c = 0; c < 3; ++c) {
        chip[c] = 0;
        for (int r = 0; r < 3; ++r) chip[c] += kSensorMount[r * 3 + c] * body[r];
    }
}

// The mounting as a rotation taking chip vectors into body axes: half a turn about z.
constexpr double kMountQuat[4] = {0, 0, 0, 1};

constexpr double kDeg = std::numbers::pi / 180.0;

}  // namespace

mpu::Motion chip_motion(const RobotTruth& t, double gravity) {
    mpu::Motion m;
    // chip -> world = (body -> world) * (chip -> body).
    quat_mul(t.quat, kMountQuat, m.quat);
    body_to_chip(t.rate_dps, m.gyro_dps);
    double f[3];
    for (int i = 0; i < 3; ++i) f[i] = t.specific_force[i] / gravity;
    body_to_chip(f, m.accel_g);
    return m;
}

// The robot's defaults are the models' own: a default run is the run it always was.
static_assert(RobotParams{}.fusion_gain == mpu::FusionModel{}.accel_gain);
static_assert(RobotParams{}.fusion_noise_deg == mpu::FusionModel{}.quat_noise_deg);
static_assert(RobotParams{}.rate_error_dps == mpu::FusionModel{}.rate_error_dps);
static_assert(RobotParams{}.tilt_spread_deg == mpu::FusionModel{}.tilt_spread_deg);
static_assert(RobotParams{}.gyro_noise_density == mpu::PartTraits{}.gyro_noise_dps_rthz);
static_assert(RobotParams{}.accel_noise_density / 1e6 == mpu::PartTraits{}.accel_noise_g_rthz);

mpu::PartTraits sensor_part(const RobotParams& p, mpu::PartTraits part) {
    const double zro[3] = {0, p.gyro_bias_dps, 0};  // body axes
    const double drift[3] = {0, p.gyro_drift_dps_min / 60, 0};
    const double zero_g[3] = {p.accel_offset_mg / 1000, 0, 0};
    body_to_chip(zro, part.gyro_bias_dps);
    body_to_chip(drift, part.gyro_drift_dps_per_s);
    body_to_chip(zero_g, part.accel_bias_g);
    part.gyro_noise_dps_rthz = p.gyro_noise_density;
    part.accel_noise_g_rthz = p.accel_noise_density / 1e6;
    return part;
}

mpu::FusionModel sensor_fusion(const RobotParams& p) {
    mpu::FusionModel f;
    f.accel_gain = p.fusion_gain;
    f.quat_noise_deg = p.fusion_noise_deg;
    f.rate_error_dps = p.rate_error_dps;
    f.tilt_spread_deg = p.tilt_spread_deg;
    // The processor's frame is the robot's: the firmware's mounting matrix makes it so.
    f.tilt_offset_deg[1] = p.tilt_offset_deg;
    return f;
}

void fit_sensor(Mpu6050& chip, const Robot& robot, uint64_t seed, SensorKind kind) {
    const bool ideal = kind == SensorKind::Ideal;
    const RobotParams& p = robot.params();
    chip.set_noise(!ideal, static_cast<uint32_t>(seed));
    mpu::PartTraits part = chip.core().traits();
    if (ideal) {
        for (int i = 0; i < 3; ++i)
            part.gyro_bias_dps[i] = part.gyro_drift_dps_per_s[i] = part.accel_bias_g[i] = 0;
    } else {
        part = sensor_part(p, part);
    }
    chip.set_traits(part);
    chip.dmp().set_seed(seed);
    mpu::FusionModel f = sensor_fusion(p);
    f.ideal = ideal;
    chip.dmp().set_fusion(f);
    chip.set_motion_source(robot_motion_source(robot, seed, !ideal));
}

RobotMotion::RobotMotion(const Robot& robot, uint64_t seed, bool attitude_noise)
    : robot_(robot), rng_(seed), attitude_noise_(attitude_noise) {}

// Standard normal deviate (Box-Muller on the 64-bit Mersenne Twister: the same numbers on
// every platform for a seed).
double RobotMotion::noise() {
    if (have_spare_) {
        have_spare_ = false;
        return spare_;
    }
    constexpr double kTwoPi = 2 * std::numbers::pi;
    double u1 = (static_cast<double>(rng_() >> 11) + 1.0) * 0x1.0p-53;  // (0, 1]
    double u2 = static_cast<double>(rng_() >> 11) * 0x1.0p-53;          // [0, 1)
    double r = std::sqrt(-2.0 * std::log(u1));
    spare_ = r * std::sin(kTwoPi * u2);
    have_spare_ = true;
    return r * std::cos(kTwoPi * u2);
}

mpu::Motion RobotMotion::operator()(uint64_t now) {
    RobotTruth t = robot_.truth(now);
    const double sigma = attitude_noise_ ? robot_.params().pitch_noise_deg : 0.0;
    if (sigma > 0) {
        uint64_t slot = now / ms(1);
        if (slot != slot_) {
            slot_ = slot;
            slot_noise_deg_ = sigma * noise();
        }
        // The attitude error turns the sensed attitude and gravity's direction by a small
        // angle about the pitch axis.
        const double e = slot_noise_deg_ * kDeg;
        const double dq[4] = {std::cos(e / 2), 0, std::sin(e / 2), 0};
        double q[4];
        quat_mul(t.quat, dq, q);
        for (int i = 0; i < 4; ++i) t.quat[i] = q[i];
        const double fx = t.specific_force[0], fz = t.specific_force[2];
        t.specific_force[0] = std::cos(e) * fx - std::sin(e) * fz;
        t.specific_force[2] = std::sin(e) * fx + std::cos(e) * fz;
        t.pitch_deg += slot_noise_deg_;
    }
    return chip_motion(t, robot_.params().gravity);
}

mpu::MotionSource robot_motion_source(const Robot& robot, uint64_t seed, bool attitude_noise) {
    auto m = std::make_shared<RobotMotion>(robot, seed, attitude_noise);
    return [m](uint64_t now) { return (*m)(now); };
}

}  // namespace vardo::sim
