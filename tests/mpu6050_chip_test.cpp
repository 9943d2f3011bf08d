// The chip behind the registers: its sample clock, the sensor core's outputs, the FIFO, the
// INT pin, motion detection and what it offers its motion processor, reached over the bus.
#include <cmath>
#include <vector>

#include "tests/i2c_fixture.h"

namespace vardo::test {
namespace {

namespace mpu = sim::mpu;
using sim::ms;
using sim::us;

class ChipTest : public BusTest {
  protected:
    void SetUp() override {
        BusTest::SetUp();
        mpu.set_noise(false);
        mpu.set_motion_source([this](uint64_t) { return motion; });
    }
    void wr(uint8_t reg, std::vector<uint8_t> v) {
        ASSERT_EQ(i2cWrite(0x68, reg, static_cast<u8>(v.size()), v.data()), 0);
    }
    std::vector<uint8_t> rd(uint8_t reg, size_t n) {
        std::vector<uint8_t> v(n, 0xEE);
        EXPECT_EQ(i2cRead(0x68, reg, static_cast<u8>(n), v.data()), 0);
        return v;
    }
    int16_t rd16(uint8_t reg) {
        auto v = rd(reg, 2);
        return static_cast<int16_t>(v[0] << 8 | v[1]);
    }
    uint16_t fifo_count() {
        auto v = rd(mpu::FIFO_COUNTH, 2);
        return static_cast<uint16_t>(v[0] << 8 | v[1]);
    }
    void run_for(sim::Ticks t) { board.run_until(board.now() + t); }
    bool int_pin() { return board.pins().level(sim::Mpu6050::kInt); }

    mpu::Motion motion;
};

// 8 kHz with the filter off, 1 kHz with it on, divided by 1 + SMPLRT_DIV; in cycle mode
// the wake-up rate; nothing asleep or with the clock stopped.
TEST_F(ChipTest, SampleClockFollowsFilterDividerAndPower) {
    struct Case {
        uint8_t config, div, pwr1, pwr2;
        int hz;
    };
    const Case cases[] = {
        {1, 0, 0x01, 0x00, 1000}, {0, 0, 0x01, 0x00, 8000}, {7, 7, 0x01, 0x00, 1000},
        {3, 4, 0x01, 0x00, 200},  {4, 19, 0x00, 0x00, 50},  {6, 249, 0x01, 0x00, 4},
        {1, 0, 0x41, 0x00, 0},    {1, 0, 0x07, 0x00, 0},    {0, 0, 0x20, 0xC7, 40},
        {0, 0, 0x20, 0x87, 20},   {0, 0, 0x20, 0x47, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "CONFIG " << int(c.config) << " DIV " << int(c.div)
                                        << " PWR " << int(c.pwr1) << "/" << int(c.pwr2));
        wr(mpu::SMPLRT_DIV, {c.div, c.config});
        wr(mpu::PWR_MGMT_1, {c.pwr1, c.pwr2});
        run_for(ms(30));  // the new period in force
        const uint64_t n0 = mpu.counts().samples;
        run_for(ms(1000));
        EXPECT_NEAR(static_cast<double>(mpu.counts().samples - n0), c.hz, 1.0);
        wr(mpu::PWR_MGMT_1, {0x40});
    }
    // Cycling at 1.25 Hz: one sample every 800 ms.
    wr(mpu::PWR_MGMT_1, {0x20, 0x07});
    run_for(ms(100));
    const uint64_t n0 = mpu.counts().samples;
    run_for(ms(4000));
    EXPECT_EQ(mpu.counts().samples - n0, 5u);
}

// Big-endian outputs scaled by the full-scale ranges; the temperature as the register map
// gives it; axes in standby keep their value.
TEST_F(ChipTest, OutputsScaleWithTheRangesAndTheTemperatureFollowsTheMap) {
    motion.accel_g[0] = 0.5, motion.accel_g[1] = -0.25, motion.accel_g[2] = 1.0;
    motion.gyro_dps[0] = 10, motion.gyro_dps[1] = -20, motion.gyro_dps[2] = 100;
    struct Case {
        uint8_t fs;
        double accel_lsb, gyro_lsb;
    };
    const Case cases[] = {{0, 16384, 131.0}, {1, 8192, 65.5}, {2, 4096, 32.8}, {3, 2048, 16.4}};
    wr(mpu::SMPLRT_DIV, {0x00, 0x00});
    wr(mpu::PWR_MGMT_1, {0x01});
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.fs));
        wr(mpu::GYRO_CONFIG, {static_cast<uint8_t>(c.fs << 3), static_cast<uint8_t>(c.fs << 3)});
        run_for(ms(2));
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(rd16(mpu::ACCEL_XOUT_H + 2 * i),
                      std::lround(motion.accel_g[i] * c.accel_lsb));
            EXPECT_EQ(rd16(mpu::GYRO_XOUT_H + 2 * i), std::lround(motion.gyro_dps[i] * c.gyro_lsb));
        }
    }
    const struct {
        double c;
        int16_t raw;
    } temps[] = {{36.53, 0}, {35.0, -520}, {25.0, -3920}, {85.0, 16480}};
    for (const auto& t : temps) {
        motion.temp_c = t.c;
        run_for(ms(2));
        EXPECT_EQ(rd16(mpu::TEMP_OUT_H), t.raw) << t.c;
    }
    // Gyro y and accel z in standby: they hold their last output.
    const int16_t gy = rd16(mpu::GYRO_XOUT_H + 2), az = rd16(mpu::ACCEL_XOUT_H + 4);
    wr(mpu::PWR_MGMT_2, {0x0A});
    motion.gyro_dps[1] = 50, motion.accel_g[2] = -1;
    run_for(ms(2));
    EXPECT_EQ(rd16(mpu::GYRO_XOUT_H + 2), gy);
    EXPECT_EQ(rd16(mpu::ACCEL_XOUT_H + 4), az);
    EXPECT_EQ(rd16(mpu::GYRO_XOUT_H), std::lround(10 * 16.4));
}

// The accelerometer offset registers move the output: 1 LSB = 1/2048 g from the factory
// value; a device reset brings the factory value back.
TEST_F(ChipTest, AccelerometerOffsetsShiftTheOutput) {
    motion.accel_g[2] = 1.0;
    wr(mpu::PWR_MGMT_1, {0x01});
    run_for(ms(2));
    EXPECT_EQ(rd16(mpu::ACCEL_XOUT_H + 4), 16384);
    auto offs = rd(mpu::ZA_OFFS_H, 2);
    const int z = static_cast<int16_t>(offs[0] << 8 | offs[1]) - 1024;  // -0.5 g
    wr(mpu::ZA_OFFS_H, {static_cast<uint8_t>(z >> 8), static_cast<uint8_t>(z)});
    run_for(ms(2));
    EXPECT_EQ(rd16(mpu::ACCEL_XOUT_H + 4), 8192);
    EXPECT_EQ(rd16(mpu::ACCEL_XOUT_H), 0) << "the other axes keep theirs";
}

// FIFO_EN's sensors in register order, at the sample rate, only with USER_CTRL's FIFO
// enable; 1024 bytes, then the oldest go and the overflow shows in INT_STATUS and, enabled,
// on the pin.
TEST_F(ChipTest, FifoFillsInRegisterOrderAtTheSampleRateAndOverflows) {
    motion.accel_g[0] = 0.5, motion.gyro_dps[2] = -3, motion.temp_c = 35;
    wr(mpu::SMPLRT_DIV, {0x04, 0x03});  // 200 Hz
    wr(mpu::PWR_MGMT_1, {0x01});
    wr(mpu::FIFO_EN, {0xF8});
    run_for(ms(20));
    EXPECT_EQ(fifo_count(), 0) << "FIFO not enabled";
    wr(mpu::USER_CTRL, {0x44});  // enable and reset
    run_for(ms(5) * 10 - us(100));
    EXPECT_EQ(fifo_count(), 10 * 14);
    const auto pkt = rd(mpu::FIFO_R_W, 14);
    EXPECT_EQ(
        pkt, (std::vector<uint8_t>{0x20, 0x00, 0, 0, 0x40, 0, 0xFD, 0xF8, 0, 0, 0, 0, 0xFE, 0x77}));
    wr(mpu::FIFO_EN, {0x08});  // accelerometer alone
    wr(mpu::USER_CTRL, {0x04});
    wr(mpu::USER_CTRL, {0x40});
    run_for(ms(5) * 3 - us(100));
    EXPECT_EQ(fifo_count(), 18);

    wr(mpu::INT_PIN_CFG, {0x20});  // latched, active high
    wr(mpu::INT_ENABLE, {0x10});   // overflow only
    mpu.connect_int();
    wr(mpu::USER_CTRL, {0x04});
    wr(mpu::USER_CTRL, {0x40});
    rd(mpu::INT_STATUS, 1);
    while (fifo_count() < 1020) run_for(ms(5));
    EXPECT_EQ(fifo_count(), 1020);
    EXPECT_FALSE(int_pin());
    run_for(ms(5));
    EXPECT_EQ(fifo_count(), 1024);
    EXPECT_TRUE(int_pin());
    EXPECT_EQ(rd(mpu::INT_STATUS, 1)[0], mpu::kIntFifoOverflow | mpu::kIntDataReady);
    EXPECT_FALSE(int_pin());
}

// Pulse or latch, polarity, drive, and what clears the status.
TEST_F(ChipTest, IntPinFollowsItsConfiguration) {
    struct Case {
        const char* name;
        uint8_t pin_cfg;
        bool active_level;
        bool latched;
        bool any_read_clears;
    };
    const Case cases[] = {
        {"pulse, active high, push-pull", 0x00, true, false, false},
        {"pulse, active low", 0x80, false, false, false},
        {"latched, active low", 0xA0, false, true, false},
        {"latched, cleared by any read", 0x30, true, true, true},
    };
    mpu.connect_int();
    wr(mpu::SMPLRT_DIV, {99, 0x01});  // 10 Hz
    wr(mpu::INT_ENABLE, {0x01});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wr(mpu::INT_PIN_CFG, {c.pin_cfg});
        wr(mpu::PWR_MGMT_1, {0x01});
        rd(mpu::INT_STATUS, 1);
        EXPECT_EQ(int_pin(), !c.active_level) << "idle";
        // Find the sample: the pin turns active.
        sim::Ticks t0 = board.now();
        while (int_pin() != c.active_level && board.now() - t0 < ms(200)) run_for(us(10));
        ASSERT_EQ(int_pin(), c.active_level);
        run_for(us(60));
        EXPECT_EQ(int_pin(), c.latched ? c.active_level : !c.active_level) << "after 60 us";
        rd(mpu::WHO_AM_I, 1);
        EXPECT_EQ(int_pin() == c.active_level, c.latched && !c.any_read_clears) << "another read";
        rd(mpu::INT_STATUS, 1);
        EXPECT_EQ(int_pin(), !c.active_level) << "status read";
        wr(mpu::PWR_MGMT_1, {0x40});
    }
    // Open drain: the inactive level is not driven.
    wr(mpu::INT_PIN_CFG, {0xC0});
    EXPECT_EQ(board.pins().strength(sim::Mpu6050::kInt), sim::Strength::None);
    wr(mpu::INT_PIN_CFG, {0x80});
    EXPECT_EQ(board.pins().strength(sim::Mpu6050::kInt), sim::Strength::Device);
    // A source that is not enabled sets its status only.
    wr(mpu::INT_ENABLE, {0x00});
    wr(mpu::PWR_MGMT_1, {0x01});
    run_for(ms(150));
    EXPECT_TRUE(int_pin());
    EXPECT_EQ(rd(mpu::INT_STATUS, 1)[0], mpu::kIntDataReady);
}

// The low-power motion interrupt as a driver sets it up: full-power accelerometer, filter
// off, motion interrupt, threshold and duration, the high-pass filter holding the resting
// sample, then cycling. Motion beyond the threshold (2 mg per LSB) raises the interrupt at
// the next wake-up, not before.
TEST_F(ChipTest, MotionBeyondTheThresholdRaisesTheInterruptAtAWakeUp) {
    struct Case {
        uint8_t thr;
        double step_g;
        bool fires;
    };
    const Case cases[] = {
        {100, 0.30, true}, {200, 0.30, false}, {100, -0.25, true}, {1, 0.0, false}};
    mpu.connect_int();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.thr) << " " << c.step_g);
        motion = mpu::Motion{};
        wr(mpu::INT_PIN_CFG, {0x20});  // latched, active high
        wr(mpu::PWR_MGMT_1, {0x00, 0x07});
        wr(mpu::CONFIG, {0x00});
        wr(mpu::INT_ENABLE, {0x40});
        wr(mpu::MOT_THR, {c.thr, 1});
        run_for(ms(5));
        wr(mpu::ACCEL_CONFIG, {0x07});
        wr(mpu::PWR_MGMT_1, {0x20, 0x87});  // 20 Hz wake-ups
        rd(mpu::INT_STATUS, 1);
        run_for(ms(120));
        EXPECT_FALSE(int_pin()) << "at rest";
        motion.accel_g[1] = c.step_g;
        const sim::Ticks moved = board.now();
        while (!int_pin() && board.now() - moved < ms(200)) run_for(us(100));
        EXPECT_EQ(int_pin(), c.fires);
        if (c.fires) {
            EXPECT_LE(board.now() - moved, ms(50) + us(100));
            EXPECT_NE(rd(mpu::MOT_DETECT_STATUS, 1)[0] & 0x30, 0);
        }
        EXPECT_EQ(rd(mpu::INT_STATUS, 1)[0] & mpu::kIntMotion, c.fires ? mpu::kIntMotion : 0);
        wr(mpu::PWR_MGMT_1, {0x40});
    }
}

// What the motion processor gets: FIFO writes with the chip's rules, its interrupt on the
// pin, the memory and program start, the latest sample; USER_CTRL and a device reset
// reach it.
TEST_F(ChipTest, MotionProcessorHostKeepsTheChipsRules) {
    mpu::DmpHost& host = mpu.dmp_host();
    const uint8_t pkt[4] = {1, 2, 3, 4};
    host.fifo_write(pkt, 4);
    EXPECT_EQ(fifo_count(), 0) << "FIFO disabled";
    wr(mpu::USER_CTRL, {0x40});
    for (int i = 0; i < 257; ++i) host.fifo_write(pkt, 4);
    EXPECT_EQ(fifo_count(), 1024);
    EXPECT_EQ(rd(mpu::FIFO_R_W, 2), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(rd(mpu::INT_STATUS, 1)[0], mpu::kIntFifoOverflow);

    mpu.connect_int();
    wr(mpu::INT_PIN_CFG, {0x80});  // pulse, active low
    wr(mpu::INT_ENABLE, {0x02});
    EXPECT_TRUE(int_pin());
    host.raise_dmp_interrupt();
    EXPECT_FALSE(int_pin());
    run_for(us(50));
    EXPECT_TRUE(int_pin());
    EXPECT_EQ(rd(mpu::INT_STATUS, 1)[0], mpu::kIntDmp);

    wr(mpu::BANK_SEL, {0x0A, 0x10});
    wr(mpu::MEM_R_W, {0x5A});
    EXPECT_EQ(host.mem(0x0A10), 0x5A);
    host.set_mem(0x0A11, 0xA5);
    EXPECT_EQ(rd(mpu::MEM_R_W, 1)[0], 0xA5);
    wr(mpu::PRGM_START_H, {0x04, 0x00});
    EXPECT_EQ(host.program_start(), 0x0400);

    motion.accel_g[2] = 1, motion.gyro_dps[0] = 1;
    wr(mpu::PWR_MGMT_1, {0x01});
    run_for(ms(2));
    int16_t a[3], g[3];
    host.latest_sample(a, g);
    EXPECT_EQ(a[2], 16384);
    EXPECT_EQ(g[0], 131);
    EXPECT_EQ(host.motion().accel_g[2], 1.0);
    bool fired = false;
    host.schedule(host.now() + us(10), [&fired] { fired = true; });
    const uint64_t id = host.schedule(host.now() + us(10), [] { FAIL(); });
    host.cancel(id);
    run_for(us(20));
    EXPECT_TRUE(fired);

    wr(mpu::PWR_MGMT_1, {0x80});
    EXPECT_EQ(host.mem(0x0A10), 0x00);
    EXPECT_EQ(host.program_start(), 0x0000);
}

}  // namespace
}  // namespace vardo::test
