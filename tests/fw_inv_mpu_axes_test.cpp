// The motion sensor driver's per-axis fields with a different value on every axis: the
// accelerometer offsets' fine gains, and the self-test's trim codes with each axis's
// response close enough to its tolerance that one code more or less decides the verdict.
#include <cmath>
#include <string>
#include <vector>

#include "tests/fw_inv_mpu_fixture.h"

#include "sim/mpu6050/registers.h"

namespace vardo::test {
namespace {

using namespace inv_mpu;

class InvMpuAxes : public InvMpuTest {};

// Fine-gain bytes X 0x30, Y 0xA0, Z 0xF0: fg = (high nibble + 8) AND 15 = 11, 2, 7, so the
// divisors are 75, 66 and 71. The increment is bias * 2 / divisor, toward zero.
TEST_F(InvMpuAxes, AccelBiasUsesEachAxisItsOwnFineGain) {
    struct Case {
        s32 bias[3];
        int d[3];  // change of each axis's offset
    };
    const Case cases[] = {
        {{1000, -2000, 3000}, {26, -60, 84}},                  // 2000/75, -4000/66, 6000/71
        {{-7500, 6600, -710}, {-200, 200, -20}},               // exact quotients
        {{37, 33, -35}, {0, 1, 0}},                            // 74/75, 66/66, -70/71
        {{0, 0, 1000000}, {0, 0, 28169}},                      // 2000000/71
        {{0, -1500000, 0}, {0, static_cast<s16>(-45454), 0}},  // wraps in 16 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bias[0]) + " " + std::to_string(c.bias[1]) + " " +
                     std::to_string(c.bias[2]));
        sim::mpu::Factory f;
        f.fine_gain = {0x30, 0xA0, 0xF0};
        mpu.set_factory(f);
        int before[3];
        for (int i = 0; i < 3; ++i) before[i] = static_cast<s16>(regs().get16(0x06 + 2 * i));
        clear();
        EXPECT_EQ(mpu_set_accel_bias(c.bias), 0);
        EXPECT_TRUE(traffic_is({Rn(0x03, 3), Rn(0x06, 6), Wn(0x06, 6)}, xfers()));
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(static_cast<s16>(regs().get16(0x06 + 2 * i)),
                      static_cast<s16>(before[i] + c.d[i]))
                << "axis " << i;
    }
}

// The expected self-test responses by trim code: gyro 25 dps grown by 4.6 % per code above
// 1, accel 0.34 g grown by 3.4 % per code above 1.
double gyro_expected(int code) {
    return 25.0 * std::pow(1.046, code - 1);
}
double accel_expected(int code) {
    return 0.34 * std::pow(1.034, code - 1);
}

// Each axis its own gyro and accel code; the bits of the accel codes' low pairs in 0x10
// differ from axis to axis. Every axis responds 12.5 % above (or below) what its own code
// promises: inside the 14 % tolerance, but outside it for the code one below (above), and
// far outside it for any other axis's code. Then one axis at a time 16 % off: that sensor
// fails.
TEST_F(InvMpuAxes, SelfTestJudgesEachAxisByItsOwnTrimCode) {
    const int gyro_code[3] = {5, 12, 20};
    const int accel_code[3] = {6, 21, 11};  // 001 10, 101 01, 010 11
    sim::mpu::Factory f;
    for (int i = 0; i < 3; ++i)
        f.self_test[i] = static_cast<uint8_t>((accel_code[i] >> 2) << 5 | gyro_code[i]);
    f.self_test[3] = static_cast<uint8_t>((accel_code[0] & 3) << 4 | (accel_code[1] & 3) << 2 |
                                          (accel_code[2] & 3));
    ASSERT_EQ(f.self_test[3], 0x27);
    ASSERT_EQ(f.self_test[0], 0x25);
    ASSERT_EQ(f.self_test[1], 0xAC);
    ASSERT_EQ(f.self_test[2], 0x54);

    struct Case {
        const char* name;
        double gyro_k[3], accel_k[3];  // response as a multiple of the axis's own promise
        int result;
    };
    const double hi = 1.125, lo = 0.875, out = 1.16;
    const Case cases[] = {
        {"all 12.5 % high", {hi, hi, hi}, {hi, hi, hi}, 0x03},
        {"all 12.5 % low", {lo, lo, lo}, {lo, lo, lo}, 0x03},
        {"gyro x 16 % high", {out, hi, hi}, {hi, hi, hi}, 0x02},
        {"gyro y 16 % high", {lo, out, lo}, {lo, lo, lo}, 0x02},
        {"gyro z 16 % low", {hi, hi, 2 - out}, {hi, hi, hi}, 0x02},
        {"accel x 16 % high", {hi, hi, hi}, {out, hi, hi}, 0x01},
        {"accel y 16 % low", {lo, lo, lo}, {lo, 2 - out, lo}, 0x01},
        {"accel z 16 % high", {lo, lo, lo}, {hi, lo, out}, 0x01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mpu.set_factory(f);
        for (int axis = 0; axis < 6; ++axis) mpu.set_self_test_scale(axis, 0.0);
        mpu.set_noise(false);
        sim::mpu::Registers* r = &regs();
        double gyro_dps[3], accel_g[3];
        for (int i = 0; i < 3; ++i) {
            gyro_dps[i] = c.gyro_k[i] * gyro_expected(gyro_code[i]);
            accel_g[i] = c.accel_k[i] * accel_expected(accel_code[i]);
        }
        // The response appears on an axis only while that axis's self-test bit is set.
        mpu.set_motion_source([r, gyro_dps, accel_g](uint64_t) {
            sim::mpu::Motion m;
            const uint8_t g = r->get(0x1B), a = r->get(0x1C);
            for (int i = 0; i < 3; ++i) {
                if (g & (0x80 >> i)) m.gyro_dps[i] = gyro_dps[i];
                if (a & (0x80 >> i)) m.accel_g[i] += accel_g[i];
            }
            return m;
        });
        init();
        ASSERT_EQ(mpu_configure_fifo(INV_XYZ_GYRO | INV_XYZ_ACCEL), 0);
        ASSERT_EQ(mpu_set_sample_rate(200), 0);
        s32 gyro[3], accel[3];
        EXPECT_EQ(mpu_run_self_test(gyro, accel), c.result);
    }
}

}  // namespace
}  // namespace vardo::test
