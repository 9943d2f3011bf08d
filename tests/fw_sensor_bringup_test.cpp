// The sensor's register set-up at start and the identity check that restarts the firmware,
// against the MPU-6050 model at the bus pins.
#include <string>

#include "tests/fixture.h"

#include "BALANCE/MPU6050/mpu6050.h"
#include "HARDWARE/IIC/IIC.h"
#include "HARDWARE/MOTOR/motor.h"
#include "SYSTEM/delay/delay.h"

namespace vardo::test {
namespace {

class SensorBringUpTest : public FirmwareTest {
  protected:
    void SetUp() override {
        Stm32_Clock_Init(9);
        delay_init(72);
        IIC_Init();
        imu.device().monitor().clear();
    }
    sim::mpu::Registers& regs() { return imu.device().regs(); }
};

// Six read-modify-writes, each a read transaction then a write transaction, in order.
TEST_F(SensorBringUpTest, InitializeChangesSixFieldsReadingEachFirst) {
    regs().set(0x1B, 0xE7);  // self-test and reserved bits set: kept by the field write
    regs().set(0x37, 0xFF);
    MPU6050_initialize();
    EXPECT_EQ(imu.device().monitor().text(),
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

// A sensor that does not identify itself restarts the firmware in the bring-up, again and
// again: one message per attempt, the control cycle never armed, the motors never powered.
TEST_F(SensorBringUpTest, WrongOrMissingIdentityResetsOverAndOver) {
    struct Case {
        const char* name;
        void (*fault)(sim::Mpu6050&);
    };
    const Case cases[] = {
        {"another identity", [](sim::Mpu6050& d) { d.set_identity(0x98); }},
        {"no device", [](sim::Mpu6050& d) { d.set_absent(true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Board b;
        sim::ImuDouble sensor{b};
        sim::bind_firmware(b);
        c.fault(sensor.device());
        auto r = b.run(sim::firmware_main, sim::ms(150));
        ASSERT_FALSE(r.failure) << r.reason;
        EXPECT_GE(b.stats().resets, 3u);
        std::string text = b.usart1().text();
        const std::string line = "mpu_set_sensor complete ......\r\n";
        std::string expected;
        for (uint64_t i = 0; i < b.stats().resets; ++i) expected += line;
        EXPECT_EQ(text.substr(0, expected.size()), expected);
        EXPECT_EQ(text.find("mpu_configure_fifo"), std::string::npos);
        EXPECT_FALSE(sensor.pulsing());
        EXPECT_FALSE(b.nvic().enabled(23));
        EXPECT_EQ(b.read(TIM3_BASE + 0x3C, 4), 0u);  // CCR3
        EXPECT_EQ(b.read(TIM3_BASE + 0x40, 4), 0u);  // CCR4
        EXPECT_EQ(b.read(GPIOB_BASE + 12, 4) & 0xF000u, 0u);
    }
}

}  // namespace
}  // namespace vardo::test
