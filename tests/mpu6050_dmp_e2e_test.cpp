// End to end: the firmware's sensor and DMP drivers set the chip model up as the robot's
// bring-up does, over the bus pins; a known attitude of the chip comes back out of
// dmp_read_fifo as the robot's attitude.
#include <array>
#include <cmath>
#include <numbers>

#include "tests/i2c_fixture.h"

#include "BALANCE/DMP/inv_mpu.h"
#include "BALANCE/DMP/inv_mpu_dmp_motion_driver.h"
#include "sim/mpu6050/motion.h"

namespace vardo::test {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr sim::Ticks kMs = 72'000;

using Quat = std::array<double, 4>;
using Vec = std::array<double, 3>;

Quat axis_angle(double ax, double ay, double az, double deg) {
    double n = std::sqrt(ax * ax + ay * ay + az * az), h = deg * kPi / 360;
    return {std::cos(h), ax / n * std::sin(h), ay / n * std::sin(h), az / n * std::sin(h)};
}

Vec rotate(const Quat& q, const Vec& v) {
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    return {
        (1 - 2 * (y * y + z * z)) * v[0] + 2 * (x * y - w * z) * v[1] + 2 * (x * z + w * y) * v[2],
        2 * (x * y + w * z) * v[0] + (1 - 2 * (x * x + z * z)) * v[1] + 2 * (y * z - w * x) * v[2],
        2 * (x * z - w * y) * v[0] + 2 * (y * z + w * x) * v[1] + (1 - 2 * (x * x + y * y)) * v[2]};
}

double angle_deg(const Vec& a, const Vec& b) {
    double d = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    return std::acos(std::max(-1.0, std::min(1.0, d))) * 180 / kPi;
}

// The chip held still at attitude q (chip vectors into the world).
sim::mpu::Motion still_at(const Quat& q) {
    sim::mpu::Motion m;
    for (int i = 0; i < 4; ++i) m.quat[i] = q[i];
    Vec up = rotate({q[0], -q[1], -q[2], -q[3]}, {0, 0, 1});  // world z in chip axes
    for (int i = 0; i < 3; ++i) m.accel_g[i] = up[i];
    return m;
}

class DmpEndToEnd : public BusTest {
  protected:
    // The bring-up's driver calls: sensors, FIFO, 200 Hz, image, the board's mounting (a
    // half turn about z: 0xAC), features 0x173, 200 packets a second, DMP on.
    void bring_up() {
        ASSERT_EQ(mpu_init(), 0);
        ASSERT_EQ(mpu_set_sensors(INV_XYZ_GYRO | INV_XYZ_ACCEL), 0);
        ASSERT_EQ(mpu_configure_fifo(INV_XYZ_GYRO | INV_XYZ_ACCEL), 0);
        ASSERT_EQ(mpu_set_sample_rate(200), 0);
        ASSERT_EQ(dmp_load_motion_driver_firmware(), 0);
        ASSERT_EQ(dmp_set_orientation(0xAC), 0);
        ASSERT_EQ(dmp_enable_feature(0x173), 0);
        ASSERT_EQ(dmp_set_fifo_rate(200), 0);
        ASSERT_EQ(mpu_set_dmp_state(1), 0);
    }
};

TEST_F(DmpEndToEnd, KnownAttitudeComesBackFromTheFifo) {
    // Robot attitudes (body = chip with x and y negated), as the chip then sits.
    const Quat mount = axis_angle(0, 0, 1, 180);  // chip axes in body axes
    const Quat robot_attitudes[] = {{1, 0, 0, 0},
                                    axis_angle(0, 1, 0, 12),
                                    axis_angle(1, 0, 0, -25),
                                    axis_angle(0.3, -1, 0.2, 40)};
    bring_up();
    for (const Quat& body : robot_attitudes) {
        SCOPED_TRACE(::testing::Message()
                     << body[0] << " " << body[1] << " " << body[2] << " " << body[3]);
        // Chip attitude = body attitude composed with the mounting.
        const Quat chip{
            body[0] * mount[0] - body[1] * mount[1] - body[2] * mount[2] - body[3] * mount[3],
            body[0] * mount[1] + body[1] * mount[0] + body[2] * mount[3] - body[3] * mount[2],
            body[0] * mount[2] - body[1] * mount[3] + body[2] * mount[0] + body[3] * mount[1],
            body[0] * mount[3] + body[1] * mount[2] - body[2] * mount[1] + body[3] * mount[0]};
        mpu.set_motion_source([chip](uint64_t) { return still_at(chip); });
        // Start over at the new attitude: FIFO and processor reset, then a few packets.
        ASSERT_EQ(mpu_reset_fifo(), 0);
        board.run_until(board.now() + 30 * kMs);

        s16 gyro[3] = {1, 1, 1}, accel[3] = {0, 0, 0}, sensors = 0;
        s32 quat[4] = {0, 0, 0, 0};
        u32 ts = 0;
        u8 more = 0;
        // Every packet queued is taken; the last one is checked (the sensor's filter has
        // settled by then).
        int packets = 0;
        do {
            ASSERT_EQ(dmp_read_fifo(gyro, accel, quat, &ts, &sensors, &more), 0);
            EXPECT_EQ(sensors, 0x178);
            ++packets;
        } while (more > 0);
        EXPECT_GE(packets, 5);
        const Quat q{quat[0] / 1073741824.0, quat[1] / 1073741824.0, quat[2] / 1073741824.0,
                     quat[3] / 1073741824.0};
        for (int r = 0; r < 3; ++r) {
            Vec axis{};
            axis[r] = 1;
            EXPECT_LT(angle_deg(rotate(q, axis), rotate(body, axis)), 0.5) << "body axis " << r;
        }
        // Gravity along the body axes, in counts at +-2 g (with the sensor's noise).
        const Vec up = rotate({body[0], -body[1], -body[2], -body[3]}, {0, 0, 1});
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(accel[i], up[i] * 16384, 400) << i;
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(gyro[i], 0, 10) << i;
    }
}

}  // namespace
}  // namespace vardo::test
