// The motion sensor driver's low-power motion interrupt against the MPU-6050 model: what
// entering writes, the chip waking on a jolt, and leaving restoring what was in force.
#include <string>
#include <vector>

#include "tests/fw_inv_mpu_fixture.h"

namespace vardo::test {
namespace {

using namespace inv_mpu;

constexpr uint8_t kSmplrtDiv = 0x19, kConfig = 0x1A, kGyroConfig = 0x1B, kAccelConfig = 0x1C,
                  kMotThr = 0x1F, kMotDur = 0x20, kFifoEn = 0x23, kIntEnable = 0x38,
                  kUserCtrl = 0x6A, kPwrMgmt1 = 0x6B, kPwrMgmt2 = 0x6C;

class InvMpuMotion : public InvMpuTest {
  protected:
    void SetUp() override {
        InvMpuTest::SetUp();
        mpu.set_noise(false);
        sim::Ticks* jolt = &jolt_at_;
        mpu.set_motion_source([jolt](uint64_t now) {
            sim::mpu::Motion m;
            if (now >= *jolt) m.accel_g[0] = 1.0;  // a sideways knock that stays
            return m;
        });
    }
    // Powered, FIFO routed, 100 Hz.
    void configure() {
        init();
        ASSERT_EQ(mpu_configure_fifo(INV_XYZ_GYRO | INV_XYZ_ACCEL), 0);
        ASSERT_EQ(mpu_set_sample_rate(100), 0);
        clear();
    }
    std::string config_seen() {
        u16 g = 0, lpf = 0, rate = 0;
        u8 a = 0, fifo = 0, dmp = 0;
        mpu_get_gyro_fsr(&g);
        mpu_get_accel_fsr(&a);
        mpu_get_lpf(&lpf);
        mpu_get_sample_rate(&rate);
        mpu_get_fifo_config(&fifo);
        mpu_get_dmp_state(&dmp);
        std::string s = std::to_string(g) + "dps " + std::to_string(a) + "g " +
                        std::to_string(lpf) + "Hz " + std::to_string(rate) + "Hz fifo " +
                        std::to_string(fifo) + " dmp " + std::to_string(dmp) + " |";
        for (uint8_t r : {kSmplrtDiv, kConfig, kGyroConfig, kAccelConfig, kFifoEn, kIntEnable,
                          kUserCtrl, kPwrMgmt1, kPwrMgmt2})
            s += " " + hex(r) + "=" + hex(reg(r));
        return s;
    }
    void run_ms(int n) { board.run_until(board.now() + sim::ms(n)); }

    sim::Ticks jolt_at_ = sim::kNever;
};

TEST_F(InvMpuMotion, EnteringWritesTheLowPowerSetUp) {
    configure();
    EXPECT_EQ(mpu_lp_motion_interrupt(100, 2, 7), 0);
    const auto got = xfers();
    EXPECT_TRUE(traffic_is(
        {
            W(kIntEnable, {0x00}),       // interrupt source off
            W(kPwrMgmt1, {0x00, 0x07}),  // accel at full power, gyros in standby
            W(kConfig, {0x00}),          // no low-pass filter
            W(kIntEnable, {0x40}),       // motion interrupt
            W(kMotThr, {3, 2}),          // 100 / 32, duration 2
            W(kAccelConfig, {0x07}),     // 2 g, high-pass hold
            W(kPwrMgmt1, {0x20, 0x87}),  // cycling at 20 Hz
        },
        got));
    ASSERT_EQ(got.size(), 7u);
    EXPECT_GE(got[5].start - got[4].stop, sim::ms(5));
}

TEST_F(InvMpuMotion, ThresholdDurationAndWakeUpRate) {
    struct Case {
        u16 thresh;
        u8 time, freq;
        int result;
        uint8_t thr, dur, pwr2;
    };
    const Case cases[] = {
        {20, 1, 7, 0, 1, 1, 0x87},         {100, 0, 1, 0, 3, 1, 0x07},
        {8160, 255, 5, 0, 255, 255, 0x47}, {8161, 9, 40, 0, 255, 9, 0xC7},
        {32, 3, 21, 0, 1, 3, 0xC7},        {64, 3, 2, 0, 2, 3, 0x47},
        {100, 1, 41, -1, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.thresh);
        configure();
        EXPECT_EQ(mpu_lp_motion_interrupt(c.thresh, c.time, c.freq), c.result);
        if (c.result != 0) {
            EXPECT_TRUE(xfers().empty());
            continue;
        }
        EXPECT_EQ(reg(kMotThr), c.thr);
        EXPECT_EQ(reg(kMotDur), c.dur);
        EXPECT_EQ(reg(kPwrMgmt1), 0x20);
        EXPECT_EQ(reg(kPwrMgmt2), c.pwr2);
    }
}

// In force, the chip stays quiet at rest and raises the motion status on a knock.
TEST_F(InvMpuMotion, TheChipWakesOnAKnock) {
    configure();
    ASSERT_EQ(mpu_lp_motion_interrupt(100, 1, 40), 0);
    run_ms(200);
    s16 status = 0;
    EXPECT_EQ(mpu_get_int_status(&status), 0);
    EXPECT_EQ(status & MPU_INT_STATUS_MOT, 0);
    jolt_at_ = board.now();
    run_ms(200);
    EXPECT_EQ(mpu_get_int_status(&status), 0);
    EXPECT_EQ(status & MPU_INT_STATUS_MOT, MPU_INT_STATUS_MOT);
}

TEST_F(InvMpuMotion, LeavingRestoresWhatWasInForce) {
    configure();
    const std::string before = config_seen();
    ASSERT_EQ(mpu_lp_motion_interrupt(100, 1, 20), 0);
    EXPECT_NE(config_seen(), before);
    EXPECT_EQ(mpu_lp_motion_interrupt(0, 0, 0), 0);
    EXPECT_EQ(config_seen(), before);
    // Leaving again restores it again.
    EXPECT_EQ(mpu_lp_motion_interrupt(0, 0, 0), 0);
    EXPECT_EQ(config_seen(), before);
}

TEST_F(InvMpuMotion, LeavingWithNothingSavedRefuses) {
    init();
    EXPECT_EQ(mpu_lp_motion_interrupt(0, 0, 0), -1);
    EXPECT_TRUE(xfers().empty());
}

// With the DMP running: entering switches it off, entering again keeps the first saved
// configuration (DMP on), leaving switches it back on.
TEST_F(InvMpuMotion, TheDmpGoesAndComesBack) {
    configure();
    ASSERT_EQ(mpu_set_sample_rate(200), 0);
    ASSERT_EQ(mpu_load_firmware(16, reinterpret_cast<const u8*>("0123456789abcdef"), 0x400, 200),
              0);
    ASSERT_EQ(mpu_set_dmp_state(1), 0);
    const std::string before = config_seen();
    EXPECT_EQ(reg(kUserCtrl), 0xC0);

    ASSERT_EQ(mpu_lp_motion_interrupt(100, 1, 5), 0);
    u8 dmp = 1;
    mpu_get_dmp_state(&dmp);
    EXPECT_EQ(dmp, 0);
    EXPECT_EQ(reg(kUserCtrl) & 0x80, 0);
    EXPECT_EQ(reg(kIntEnable), 0x40);
    ASSERT_EQ(mpu_lp_motion_interrupt(200, 1, 40), 0);
    EXPECT_EQ(reg(kMotThr), 6);
    EXPECT_EQ(reg(kPwrMgmt2), 0xC7);

    EXPECT_EQ(mpu_lp_motion_interrupt(0, 0, 0), 0);
    EXPECT_EQ(config_seen(), before);
    EXPECT_EQ(reg(kUserCtrl), 0xC0);
    EXPECT_EQ(reg(kIntEnable), 0x02);
}

}  // namespace
}  // namespace vardo::test
