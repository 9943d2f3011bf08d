// The sensor model's self-test response, axis by axis, against the register map's factory
// trim formulas: each axis its own trim code, one self-test bit set at a time, the output
// with it minus the output without it. Accelerometer at +-8 g:
// FT = 4096 * 0.34 * (0.92 / 0.34)^((code - 1) / 30) counts; gyro at +-250 dps:
// FT = 25 * 131 * 1.046^(code - 1) counts, negative for y; code 0: no trim, no response.
#include <cmath>
#include <string>
#include <vector>

#include "tests/i2c_fixture.h"

#include "BALANCE/DMP/inv_mpu.h"
#include "sim/mpu6050/registers.h"

namespace vardo::test {
namespace {

namespace mpu = sim::mpu;

class SelfTestResponse : public BusTest {
  protected:
    void write(uint8_t reg, uint8_t v) {
        ASSERT_EQ(i2cWrite(0x68, reg, 1, &v), 0);
        board.run_until(board.now() + sim::ms(3));  // a few samples at 1 kHz
    }
    // Accel x, y, z then gyro x, y, z, in counts.
    std::vector<int> outputs() {
        uint8_t b[14];
        EXPECT_EQ(i2cRead(0x68, mpu::ACCEL_XOUT_H, 14, b), 0);
        std::vector<int> v;
        for (int i : {0, 2, 4, 8, 10, 12}) v.push_back(static_cast<int16_t>(b[i] << 8 | b[i + 1]));
        return v;
    }
};

double accel_ft(int code) {
    return code ? 4096 * 0.34 * std::pow(0.92 / 0.34, (code - 1) / 30.0) : 0.0;
}
double gyro_ft(int axis, int code) {
    if (!code) return 0.0;
    const double ft = 25 * 131 * std::pow(1.046, code - 1);
    return axis == 1 ? -ft : ft;
}

TEST_F(SelfTestResponse, EachAxisRespondsAsItsOwnTrimCodeSays) {
    struct Case {
        int gyro[3], accel[3];  // trim codes x, y, z
    };
    const Case cases[] = {
        {{3, 17, 30}, {6, 21, 11}},
        {{31, 1, 9}, {31, 1, 16}},
        {{0, 24, 2}, {18, 0, 27}},
        {{12, 0, 19}, {2, 29, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("gyro " + std::to_string(c.gyro[0]) + " " + std::to_string(c.gyro[1]) + " " +
                     std::to_string(c.gyro[2]) + ", accel " + std::to_string(c.accel[0]) + " " +
                     std::to_string(c.accel[1]) + " " + std::to_string(c.accel[2]));
        // Register map layout: 0x0D..0x0F = accel code bits 4:2 in 7:5, gyro code in 4:0;
        // 0x10 = the accel codes' bits 1:0, x in 5:4, y in 3:2, z in 1:0.
        mpu::Factory f;
        for (int i = 0; i < 3; ++i)
            f.self_test[i] = static_cast<uint8_t>((c.accel[i] >> 2) << 5 | c.gyro[i]);
        f.self_test[3] =
            static_cast<uint8_t>((c.accel[0] & 3) << 4 | (c.accel[1] & 3) << 2 | (c.accel[2] & 3));
        mpu.set_factory(f);
        mpu.set_noise(false);
        write(mpu::PWR_MGMT_1, 0x01);    // awake, PLL
        write(mpu::CONFIG, 0x00);        // no filter: the step shows at once
        write(mpu::SMPLRT_DIV, 7);       // 1 kHz
        write(mpu::GYRO_CONFIG, 0x00);   // +-250 dps
        write(mpu::ACCEL_CONFIG, 0x10);  // +-8 g
        const std::vector<int> base = outputs();
        for (int axis = 0; axis < 6; ++axis) {
            SCOPED_TRACE(axis < 3 ? "accel " + std::to_string(axis)
                                  : "gyro " + std::to_string(axis - 3));
            const uint8_t bit = static_cast<uint8_t>(0x80 >> (axis % 3));
            if (axis < 3)
                write(mpu::ACCEL_CONFIG, 0x10 | bit);
            else
                write(mpu::GYRO_CONFIG, bit);
            const std::vector<int> on = outputs();
            for (int k = 0; k < 6; ++k) {
                const double want = k != axis  ? 0.0
                                    : axis < 3 ? accel_ft(c.accel[axis])
                                               : gyro_ft(axis - 3, c.gyro[axis - 3]);
                EXPECT_NEAR(on[k] - base[k], want, 1.0) << "output " << k;
            }
            write(axis < 3 ? mpu::ACCEL_CONFIG : mpu::GYRO_CONFIG, axis < 3 ? 0x10 : 0x00);
            EXPECT_EQ(outputs(), base);
        }
    }
}

}  // namespace
}  // namespace vardo::test
