// The motion sensor driver's self-test and bias measurement against the MPU-6050 model: a
// healthy chip passes, a weak axis fails, the pass/fail limits hold to the count, a FIFO
// that stays empty costs an attempt (no division by nothing), and the caller's
// configuration comes back.
#include <string>
#include <vector>

#include "tests/fw_inv_mpu_fixture.h"

#include "sim/mpu6050/registers.h"

namespace vardo::test {
namespace {

using namespace inv_mpu;

constexpr uint8_t kSmplrtDiv = 0x19, kConfig = 0x1A, kGyroConfig = 0x1B, kAccelConfig = 0x1C,
                  kFifoEn = 0x23, kI2cMst = 0x24, kIntEnable = 0x38, kUserCtrl = 0x6A,
                  kPwrMgmt1 = 0x6B, kPwrMgmt2 = 0x6C, kFifoCount = 0x72, kFifoRW = 0x74;

class InvMpuSelfTest : public InvMpuTest {
  protected:
    // The configuration the bring-up runs the self-test in.
    void configure() {
        init();
        ASSERT_EQ(mpu_configure_fifo(INV_XYZ_GYRO | INV_XYZ_ACCEL), 0);
        ASSERT_EQ(mpu_set_sample_rate(200), 0);
        clear();
    }
    // The configuration as the chip and the getters show it.
    std::string config_seen() {
        u16 g = 0, lpf = 0, rate = 0;
        u8 a = 0, fifo = 0, power = 0, dmp = 0;
        mpu_get_gyro_fsr(&g);
        mpu_get_accel_fsr(&a);
        mpu_get_lpf(&lpf);
        mpu_get_sample_rate(&rate);
        mpu_get_fifo_config(&fifo);
        mpu_get_power_state(&power);
        mpu_get_dmp_state(&dmp);
        std::string s = "gyro " + std::to_string(g) + " accel " + std::to_string(a) + " lpf " +
                        std::to_string(lpf) + " rate " + std::to_string(rate) + " fifo " +
                        std::to_string(fifo) + " power " + std::to_string(power) + " dmp " +
                        std::to_string(dmp) + " |";
        for (uint8_t r : {kSmplrtDiv, kConfig, kGyroConfig, kAccelConfig, kFifoEn, kIntEnable,
                          kUserCtrl, kPwrMgmt1, kPwrMgmt2})
            s += " " + hex(r) + "=" + hex(reg(r));
        return s;
    }
};

TEST_F(InvMpuSelfTest, HealthyChipPassesAndReportsItsBiases) {
    sim::mpu::PartTraits t;
    t.gyro_bias_dps[0] = 1.5;
    t.gyro_bias_dps[1] = -2.25;
    t.gyro_bias_dps[2] = 0.5;
    mpu.set_traits(t);  // noise on, as the part has it
    configure();
    const std::string before = config_seen();

    s32 gyro[3] = {}, accel[3] = {};
    EXPECT_EQ(mpu_run_self_test(gyro, accel), 0x03);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(gyro[i] / 65536.0, t.gyro_bias_dps[i], 0.05);
        EXPECT_NEAR(accel[i] / 65536.0, 0.0, 0.01);  // flat: one g taken off z
    }
    EXPECT_EQ(config_seen(), before);
}

// The first measurement's register traffic and waits, then the self-test's.
TEST_F(InvMpuSelfTest, MeasurementTrafficAndWaits) {
    configure();
    s32 gyro[3], accel[3];
    ASSERT_EQ(mpu_run_self_test(gyro, accel), 0x03);
    const auto got = xfers();
    const std::vector<Row> setup = {
        W(kPwrMgmt1, {0x01, 0x00}),  // PLL, everything on; 200 ms
        W(kIntEnable, {0x00}),      W(kFifoEn, {0x00}),   W(kPwrMgmt1, {0x00}), W(kI2cMst, {0x00}),
        W(kUserCtrl, {0x00}),       W(kUserCtrl, {0x0C}),  // FIFO and DMP reset; 15 ms
        W(kConfig, {0x01}),                                // 188 Hz
        W(kSmplrtDiv, {0x00}),                             // 1 kHz
        W(kGyroConfig, {0x00}),                            // 250 dps
        W(kAccelConfig, {0x18}),                           // 16 g
        W(kUserCtrl, {0x40}),                              // FIFO on
        W(kFifoEn, {0x78}),                                // gyros and accel in; 50 ms
        W(kFifoEn, {0x00}),         Rn(kFifoCount, 2),
    };
    ASSERT_GT(got.size(), setup.size());
    ASSERT_TRUE(traffic_is(setup, {got.begin(), got.begin() + setup.size()}));
    EXPECT_GE(got[1].start - got[0].stop, sim::ms(200));
    EXPECT_GE(got[7].start - got[6].stop, sim::ms(15));
    EXPECT_GE(got[13].start - got[12].stop, sim::ms(50));
    EXPECT_LT(got[13].start - got[12].stop, sim::ms(52));
    const int count = got[14].data[0] << 8 | got[14].data[1];
    EXPECT_GE(count, 48 * 12);  // about 50 packets at 1 kHz
    const int packets = count / 12;
    size_t i = setup.size();
    for (int p = 0; p < packets; ++p, ++i) {
        ASSERT_TRUE(traffic_is({Rn(kFifoRW, 12)}, {got.begin() + i, got.begin() + i + 1}))
            << "packet " << p;
    }
    // The second measurement: the same, with the actuation bits and 200 ms more.
    ASSERT_GT(got.size(), i + 12);
    EXPECT_TRUE(traffic_is({W(kGyroConfig, {0xE0}), W(kAccelConfig, {0xF8}), W(kUserCtrl, {0x40})},
                           {got.begin() + i + 9, got.begin() + i + 12}));
    EXPECT_GE(got[i + 11].start - got[i + 10].stop, sim::ms(200));
}

// Pass/fail at the limits, with the chip's own actuation off and the response scripted as a
// rate (or acceleration) that appears only while the self-test bits are set.
TEST_F(InvMpuSelfTest, LimitsOfThePassFailMask) {
    struct Case {
        const char* name;
        uint8_t gyro_code, accel_code;  // the same factory code on every axis
        double gyro_dps[3];             // response seen with the actuation on
        double accel_g[3];
        int result;
    };
    const Case cases[] = {
        {"no trim: 10 and 105 dps, 0.5 g", 0, 0, {10.0, 105.0, 50}, {0.5, 0.5, 0.5}, 0x03},
        {"no trim: 9.9 dps", 0, 0, {9.9, 50, 50}, {0.5, 0.5, 0.5}, 0x02},
        {"no trim: 105.1 dps", 0, 0, {50, 105.1, 50}, {0.5, 0.5, 0.5}, 0x02},
        {"no trim: 0.2 g", 0, 0, {50, 50, 50}, {0.2, 0.5, 0.5}, 0x01},
        {"no trim: 1.0 g", 0, 0, {50, 50, 50}, {0.5, 0.5, 1.0}, 0x01},
        {"code 1: 28 dps, 0.34 g", 1, 1, {28, 28, 28}, {0.34, 0.30, 0.38}, 0x03},
        {"code 1: 29 dps", 1, 1, {28, 29, 28}, {0.34, 0.34, 0.34}, 0x02},
        {"code 1: 0.40 g", 1, 1, {25, 25, 25}, {0.34, 0.34, 0.40}, 0x01},
        {"both fail", 1, 0, {20, 25, 25}, {0.25, 0.5, 0.5}, 0x00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::mpu::Factory f;
        for (int i = 0; i < 3; ++i)
            f.self_test[i] = static_cast<uint8_t>((c.accel_code >> 2) << 5 | c.gyro_code);
        f.self_test[3] = static_cast<uint8_t>((c.accel_code & 3) * 0x15);
        mpu.set_factory(f);
        for (int axis = 0; axis < 6; ++axis) mpu.set_self_test_scale(axis, 0.0);
        mpu.set_noise(false);
        sim::mpu::Registers* r = &regs();
        mpu.set_motion_source([r, c](uint64_t) {
            sim::mpu::Motion m;
            const bool gyro_st = r->get(0x1B) & 0xE0, accel_st = r->get(0x1C) & 0xE0;
            for (int i = 0; i < 3; ++i) {
                if (gyro_st) m.gyro_dps[i] = c.gyro_dps[i];
                if (accel_st) m.accel_g[i] += c.accel_g[i];
            }
            return m;
        });
        configure();
        s32 gyro[3], accel[3];
        EXPECT_EQ(mpu_run_self_test(gyro, accel), c.result);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(gyro[i], 0);
            EXPECT_EQ(accel[i], 0);
        }
    }
}

// One g comes off whichever way z measured it; exactly 0 counts as "down". Each measurement
// takes it off by its own sign, so on its side (z near 0, pushed up by the actuation) the
// accelerometer's z response comes out one g too large and the accelerometer fails.
TEST_F(InvMpuSelfTest, GravityComesOffTheZAxis) {
    struct Case {
        const char* name;
        double g[3];  // gravity's reading in the chip's axes
        s32 z;        // accel[2] reported
        int result;
    };
    const Case cases[] = {
        {"flat", {0, 0, 1}, 0, 0x03},
        {"upside down", {0, 0, -1}, 0, 0x03},
        {"on its side", {1, 0, 0}, 65536, 0x01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mpu.set_noise(false);
        mpu.set_motion_source([c](uint64_t) {
            sim::mpu::Motion m;
            for (int i = 0; i < 3; ++i) m.accel_g[i] = c.g[i];
            return m;
        });
        configure();
        s32 gyro[3], accel[3];
        EXPECT_EQ(mpu_run_self_test(gyro, accel), c.result);
        EXPECT_EQ(accel[0], static_cast<s32>(c.g[0] * 65536));
        EXPECT_EQ(accel[2], c.z);
    }
}

// The chip's own actuation, with one axis responding at half strength.
TEST_F(InvMpuSelfTest, AWeakAxisFailsItsSensor) {
    struct Case {
        int axis;  // 0..2 accel x, y, z; 3..5 gyro x, y, z
        int result;
    };
    for (const Case c : {Case{0, 0x01}, Case{2, 0x01}, Case{4, 0x02}, Case{5, 0x02}}) {
        SCOPED_TRACE(c.axis);
        mpu.set_self_test_scale(c.axis, 0.5);
        configure();
        const std::string before = config_seen();
        s32 gyro[3], accel[3];
        EXPECT_EQ(mpu_run_self_test(gyro, accel), c.result);
        EXPECT_EQ(config_seen(), before);
        mpu.set_self_test_scale(c.axis, 1.0);
    }
}

// The collection finds no whole packet when FIFO_EN loses its bits: the attempt gives up
// (nothing to average) and the next one starts from the beginning.
TEST_F(InvMpuSelfTest, AnEmptyFifoCostsAnAttempt) {
    struct Case {
        const char* name;
        unsigned empty;  // bit k: the k-th collection finds the FIFO empty
        int result;
        int actuated;  // measurements made with the self-test bits
    };
    const Case cases[] = {
        {"first normal attempt", 0b0001, 0x03, 1},
        {"both normal attempts", 0b0011, 0x00, 0},
        {"first of each", 0b0101, 0x03, 2},
        {"both self-test attempts", 0b0110, 0x00, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure();
        ASSERT_EQ(
            mpu_load_firmware(16, reinterpret_cast<const u8*>("0123456789abcdef"), 0x400, 200), 0);
        ASSERT_EQ(mpu_set_dmp_state(1), 0);
        const std::string before = config_seen();
        clear();
        int collection = 0;
        TransferHook lose(board, [&](int) {
            const auto x = transfers_of(mpu.monitor().events());
            const size_t n = x.size();
            // FIFO on, then FIFO_EN = gyros and accel: a collection starts.
            if (n >= 2 && x[n - 2].reg == kUserCtrl &&
                x[n - 2].data == std::vector<uint8_t>{0x40} && x[n - 1].reg == kFifoEn &&
                x[n - 1].data == std::vector<uint8_t>{0x78}) {
                if (c.empty & (1u << collection)) regs().set(kFifoEn, 0x00);
                ++collection;
            }
        });
        s32 gyro[3] = {7, 7, 7}, accel[3] = {7, 7, 7};
        EXPECT_EQ(mpu_run_self_test(gyro, accel), c.result);
        const auto got = xfers();
        int empty_counts = 0, actuated = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            if (got[i].dir == 'R' && got[i].reg == kFifoCount && got[i].data[0] == 0 &&
                got[i].data[1] == 0) {
                ++empty_counts;
                // Given up at once: no FIFO read follows.
                ASSERT_LT(i + 1, got.size());
                EXPECT_NE(got[i + 1].reg, kFifoRW);
            }
            if (got[i].dir == 'W' && got[i].reg == kGyroConfig && got[i].data[0] == 0xE0)
                ++actuated;
        }
        EXPECT_EQ(empty_counts, __builtin_popcount(c.empty));
        EXPECT_EQ(actuated, c.actuated);
        EXPECT_EQ(config_seen(), before);  // the DMP on again, the rest as it was
    }
}

}  // namespace
}  // namespace vardo::test
