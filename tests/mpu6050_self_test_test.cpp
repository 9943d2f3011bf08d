// The chip against the motion sensor driver's own checks: the supported parts identify
// themselves (the refused ones print, and are checked at the registers), a healthy part
// passes the self-test and a bad axis fails it.
#include "tests/i2c_fixture.h"

#include "BALANCE/DMP/inv_mpu.h"

namespace vardo::test {
namespace {

using Part = sim::Mpu6050::Part;

TEST_F(BusTest, DriverIdentifiesEachPart) {
    struct Case {
        Part part;
        int init;
        u16 accel_sens;
    };
    const Case cases[] = {
        {Part::FullSensitivity, 0, 16384},
        {Part::HalfSensitivity, 0, 8192},
        {Part::IdFullSensitivity, 0, 16384},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.part));
        mpu.set_part(c.part);
        ASSERT_EQ(mpu_init(), c.init);
        if (c.init != 0) continue;
        u16 sens = 0;
        EXPECT_EQ(mpu_get_accel_sens(&sens), 0);
        EXPECT_EQ(sens, c.accel_sens);
    }
}

// Self-test actuation moves each axis by the response its trim codes promise; an axis that
// responds with a different size fails its sensor.
TEST_F(BusTest, DriverSelfTestPassesAHealthyChipAndFailsABadAxis) {
    struct Case {
        const char* name;
        int axis;  // 0..2 accel, 3..5 gyro; -1 healthy
        double response;
        int result;
    };
    const Case cases[] = {
        {"healthy", -1, 1.0, 0x03},
        {"gyro y responds half", 4, 0.5, 0x02},
        {"accel x responds 30 % more", 0, 1.3, 0x01},
        {"accel z responds 10 % less: within the tolerance", 2, 0.9, 0x03},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int a = 0; a < 6; ++a) mpu.set_self_test_scale(a, a == c.axis ? c.response : 1.0);
        ASSERT_EQ(mpu_init(), 0);
        ASSERT_EQ(mpu_set_sensors(INV_XYZ_GYRO | INV_XYZ_ACCEL), 0);
        s32 gyro[3], accel[3];
        EXPECT_EQ(mpu_run_self_test(gyro, accel), c.result);
        // Resting flat: biases near zero (16 fractional bits), gravity taken off z.
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(gyro[i] / 65536.0, 0.0, 0.05) << i;
            EXPECT_NEAR(accel[i] / 65536.0, 0.0, 0.01) << i;
        }
    }
}

}  // namespace
}  // namespace vardo::test
