// The sensor's bring-up and attitude read-out against the MPU-6050 model at the bus pins:
// the register set-up, the start-up messages, the identity check that restarts the
// firmware, the read-out of packets, the temperature and the moving average.
#include <cmath>
#include <numbers>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fixture.h"

#include "BALANCE/MPU6050/mpu6050.h"
#include "HARDWARE/IIC/IIC.h"
#include "HARDWARE/MOTOR/motor.h"
#include "SYSTEM/delay/delay.h"

namespace vardo::test {
namespace {

const std::string kFirst = "mpu_set_sensor complete ......\r\n";
const std::string kClosing = "\xB3\xF6\xC0\xB4\xC1\xCB";

class SensorBringUpTest : public FirmwareTest {
  protected:
    void SetUp() override {
        Stm32_Clock_Init(9);
        delay_init(72);
        IIC_Init();
        sensor.monitor().clear();
    }
    sim::mpu::Registers& regs() { return sensor.regs(); }
};

// Six read-modify-writes, each a read transaction then a write transaction, in order.
TEST_F(SensorBringUpTest, InitializeChangesSixFieldsReadingEachFirst) {
    regs().set(0x1B, 0xE7);  // self-test and reserved bits set: kept by the field write
    regs().set(0x37, 0xFF);
    MPU6050_initialize();
    EXPECT_EQ(sensor.monitor().text(),
              "S D0 A 6B A Sr D1 A 40 N P S D0 A 6B A 42 A P "
              "S D0 A 1B A Sr D1 A E7 N P S D0 A 1B A FF A P "
              "S D0 A 1C A Sr D1 A 00 N P S D0 A 1C A 00 A P "
              "S D0 A 6B A Sr D1 A 42 N P S D0 A 6B A 02 A P "
              "S D0 A 6A A Sr D1 A 00 N P S D0 A 6A A 00 A P "
              "S D0 A 37 A Sr D1 A FF N P S D0 A 37 A FD A P");
    EXPECT_EQ(regs().get(0x6B), 0x02);  // PLL on the y gyro, awake
    EXPECT_EQ(regs().get(0x1B), 0xFF);  // +-2000 deg/s
    EXPECT_EQ(regs().get(0x1C), 0x00);  // +-2 g
    EXPECT_EQ(regs().get(0x37), 0xFD);  // bypass off, the rest kept
}

TEST_F(SensorBringUpTest, IdentityQueriesReadTheWholeRegister) {
    struct Case {
        uint8_t who_am_i, id, connected;
    };
    for (const Case& c : {Case{0x68, 0x68, 1}, Case{0x98, 0x98, 0}, Case{0xE8, 0xE8, 0}}) {
        sensor.set_identity(c.who_am_i);
        EXPECT_EQ(MPU6050_getDeviceID(), c.id);
        EXPECT_EQ(buffer[0], c.id);
        EXPECT_EQ(MPU6050_testConnection(), c.connected);
    }
    EXPECT_EQ(sensor.monitor().text().substr(0, 28), "S D0 A 75 A Sr D1 A 68 N P S");
}

// Tenths of a degree from the register pair, read low byte first in two transactions.
TEST_F(SensorBringUpTest, TemperatureInTenthsOfADegree) {
    struct Case {
        uint8_t hi, lo;
        int tenths;
    };
    const Case cases[] = {{0x00, 0x00, 365},
                          {0xFE, 0xAC, 355},
                          {0xFF, 0xAC, 362},
                          {0x80, 0x00, -598},
                          {0x7F, 0xFF, 1329}};
    for (const Case& c : cases) {
        regs().set(0x41, c.hi);
        regs().set(0x42, c.lo);
        sensor.monitor().clear();
        EXPECT_EQ(Read_Temperature(), c.tenths) << std::hex << int(c.hi) << " " << int(c.lo);
        char expect[96];
        std::snprintf(expect, sizeof expect,
                      "S D0 A 42 A Sr D1 A %02X N P S D0 A 41 A Sr D1 A %02X N P", c.lo, c.hi);
        EXPECT_EQ(sensor.monitor().text(), expect);
    }
}

TEST_F(SensorBringUpTest, MovingAverageOfTheLastTenSamples) {
    MPU6050_newValues(10, 0, 0, 0, 0, 0);
    EXPECT_EQ(MPU6050_FIFO[0][10], 1) << "the empty slots count as zeros";
    for (int i = 0; i < 9; ++i) MPU6050_newValues(10, 20, -15, 7, 0, -1);
    EXPECT_EQ(MPU6050_FIFO[0][10], 10);
    EXPECT_EQ(MPU6050_FIFO[1][10], 18);
    EXPECT_EQ(MPU6050_FIFO[2][10], -13);  // -135 / 10, toward zero
    EXPECT_EQ(MPU6050_FIFO[5][10], 0);    // -9 / 10
    MPU6050_newValues(0, 0, 0, 0, 0, 0);
    EXPECT_EQ(MPU6050_FIFO[0][10], 9) << "the oldest sample dropped";
    EXPECT_EQ(MPU6050_FIFO[0][9], 0);
    EXPECT_EQ(MPU6050_FIFO[0][0], 10);
}

TEST_F(FirmwareTest, NegativeSingleSampleAverageTruncatesTowardZero) {
    MPU6050_newValues(-15, 0, 0, 0, 0, 0);
    EXPECT_EQ(MPU6050_FIFO[0][10], -1);
}

// ---- the whole start-up -----------------------------------------------------------------

// A healthy sensor: every step's line in order, the closing text, the program running with
// the board's mounting, the line armed.
TEST_F(FirmwareTest, StartUpPrintsEveryStepAndStartsTheMotionProcessor) {
    sensor.dmp().set_fault(sim::mpu::DmpFault::Stall, false);
    boot();
    EXPECT_EQ(console(), kFirst + kFirst +
                             "mpu_configure_fifo complete ......\r\n"
                             "mpu_set_sample_rate complete ......\r\n"
                             "dmp_load_motion_driver_firmware complete ......\r\n"
                             "dmp_set_orientation complete ......\r\n"
                             "dmp_enable_feature complete ......\r\n"
                             "dmp_set_fifo_rate complete ......\r\n"
                             "mpu_set_dmp_state complete ......\r\n" +
                             kClosing);
    EXPECT_TRUE(sensor.dmp().running());
    EXPECT_EQ(bring_ups(), 1);
    // The mounting (x and y turned round) as the motion processor's axis and sign bytes.
    const std::vector<std::pair<uint16_t, std::vector<uint8_t>>> keys = {
        {1062, {0x4C, 0xCD, 0x6C}},
        {1066, {0x0C, 0xC9, 0x2C}},
        {1088, {0x37, 0x57, 0x76}},
        {1073, {0x27, 0x47, 0x66}}};
    for (const auto& [addr, bytes] : keys)
        for (size_t i = 0; i < bytes.size(); ++i)
            EXPECT_EQ(sensor.regs().mem_at(static_cast<uint16_t>(addr + i)), bytes[i])
                << "memory " << addr << "+" << i;
    EXPECT_TRUE(board.nvic().enabled(23));
}

// The identity check restarts the firmware for as long as the sensor does not answer as an
// MPU-6050: one line per attempt, the driver never started, the motors never powered. A part
// the driver does not support gets the first line and the closing text, no motion processor
// and no control cycle.
TEST(SensorStartUp, WhatTheStartUpDoesWithASensorItCannotUse) {
    struct Case {
        const char* name;
        void (*fault)(sim::Mpu6050&);
        bool resets;
        sim::Ticks run;
    };
    const Case cases[] = {
        {"another identity", [](sim::Mpu6050& d) { d.set_identity(0x98); }, true, sim::ms(60)},
        {"no device", [](sim::Mpu6050& d) { d.set_absent(true); }, true, sim::ms(60)},
        {"unsupported revision",
         [](sim::Mpu6050& d) { d.set_part(sim::Mpu6050::Part::UnsupportedRevision); }, false,
         sim::ms(600)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Board b;
        b.usart1().record(true);
        sim::Mpu6050 chip{b};
        chip.connect_int();
        chip.set_logging(true);
        sim::bind_firmware(b);
        c.fault(chip);
        auto r = b.run(sim::firmware_main, c.run);
        ASSERT_FALSE(r.failure) << r.reason;
        std::string text = b.usart1().text();
        int device_resets = 0;
        for (const auto& w : chip.reg_writes()) device_resets += w.reg == 0x6B && (w.value & 0x80);
        if (c.resets) {
            EXPECT_GE(b.stats().resets, 3u);
            // One first line per attempt; the last attempt may not have printed yet.
            std::string expected;
            for (uint64_t i = 0; i <= b.stats().resets; ++i) expected += kFirst;
            EXPECT_GE(text.size(), b.stats().resets * kFirst.size());
            EXPECT_EQ(text, expected.substr(0, text.size()));
            EXPECT_EQ(device_resets, 0) << "the driver never started";
            EXPECT_FALSE(b.nvic().enabled(23));
        } else {
            EXPECT_EQ(b.stats().resets, 0u);
            // The driver's own line about the part, then the closing text.
            EXPECT_EQ(text, kFirst + "Unsupported software product rev 3.\n" + kClosing);
            EXPECT_FALSE(chip.dmp().running());
            EXPECT_EQ(chip.int_events(), 0u);
        }
        EXPECT_EQ(b.read(TIM3_BASE + 0x3C, 4), 0u);  // CCR3
        EXPECT_EQ(b.read(TIM3_BASE + 0x40, 4), 0u);  // CCR4
        EXPECT_EQ(b.read(GPIOB_BASE + 12, 4) & 0xF000u, 0u) << "direction lines PB12..15";
    }
}

// ---- the read-out ---------------------------------------------------------------------------

class ReadOutTest : public FirmwareTest {
  protected:
    void SetUp() override { boot(); }
    void put(const DmpPacket& p) {
        for (uint8_t byte : p.bytes()) sensor.regs().fifo_push(byte);
    }
};

TEST_F(ReadOutTest, PitchAndRollFromThePacketsQuaternion) {
    struct Case {
        const char* name;
        double w, x, y, z;
        float pitch, roll;
    };
    const double c15 = std::cos(std::numbers::pi / 12), s15 = std::sin(std::numbers::pi / 12);
    const Case cases[] = {
        {"identity", 1, 0, 0, 0, 0.0f, 0.0f},
        {"30 deg about y", c15, 0, s15, 0, 30.0022f, 0.0f},
        {"30 deg about x", c15, s15, 0, 0, 0.0f, 30.0022f},
        {"-30 deg about y", c15, 0, -s15, 0, -30.0022f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DmpPacket p;
        const double k = 1073741824.0;
        p.quat[0] = static_cast<int32_t>(std::llround(c.w * k));
        p.quat[1] = static_cast<int32_t>(std::llround(c.x * k));
        p.quat[2] = static_cast<int32_t>(std::llround(c.y * k));
        p.quat[3] = static_cast<int32_t>(std::llround(c.z * k));
        p.accel[0] = -123;
        p.gyro[1] = 456;
        put(p);
        Read_DMP();
        EXPECT_EQ(sensors, 0x178);
        EXPECT_NEAR(Pitch, c.pitch, 2e-4);
        EXPECT_NEAR(Roll, c.roll, 2e-4);
        EXPECT_EQ(accel[0], -123);
        EXPECT_EQ(gyro[1], 456);
    }
}

// Nothing waiting: only the sensor mask changes.
TEST_F(ReadOutTest, NoPacketLeavesTheAttitudeAsItWas) {
    put(packet_for_pitch(12.5f));
    Read_DMP();
    ASSERT_EQ(Pitch, 12.5f);
    const float before[] = {Pitch, Roll, q0, q1, q2, q3};
    Read_DMP();
    EXPECT_EQ(sensors, 0);
    const float after[] = {Pitch, Roll, q0, q1, q2, q3};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(std::memcmp(&before[i], &after[i], 4), 0) << i;
}

// A quaternion that passes the driver's length check but whose pitch term lies beyond 1
// gives the end of the range, not NaN: the fall check then cuts the motors.
TEST_F(ReadOutTest, APitchTermBeyondOneGivesNinetyDegreesNotNaN) {
    for (int sign : {1, -1}) {
        DmpPacket p;
        p.quat[0] = static_cast<int32_t>(0.72 * 1073741824.0);
        p.quat[2] = sign * p.quat[0];  // |q|^2 = 1.037, within the length check
        put(p);
        Read_DMP();
        ASSERT_EQ(sensors, 0x178);
        EXPECT_FALSE(std::isnan(Pitch));
        EXPECT_FLOAT_EQ(Pitch, sign * static_cast<float>(std::numbers::pi / 2 * 57.3));
    }
}

// A packet whose quaternion is not of unit length is dropped with everything queued behind
// it: the FIFO is reset.
TEST_F(ReadOutTest, ACorruptPacketIsDroppedWithAFifoReset) {
    put(packet_for_pitch(3.0f));
    Read_DMP();
    DmpPacket bad = packet_for_pitch(20.0f);
    bad.quat[0] /= 2;
    bad.quat[2] /= 2;
    put(bad);
    put(packet_for_pitch(4.0f));
    sensor.clear_logs();
    Read_DMP();
    EXPECT_EQ(sensors, 0);
    EXPECT_EQ(Pitch, 3.0f);
    EXPECT_EQ(sensor.regs().fifo_size(), 0u);
    bool fifo_reset = false;
    for (const auto& w : sensor.reg_writes())
        fifo_reset = fifo_reset || (w.reg == 0x6A && (w.value & 0x04));
    EXPECT_TRUE(fifo_reset);
}

}  // namespace
}  // namespace vardo::test
