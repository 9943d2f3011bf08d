// Models that listen to the board's pins and queue events on it take all of that with them
// when they go: the board runs on with nothing left that calls into them. (Under the
// sanitizers a call into a gone model is a use-after-free.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include "sim/board/wiring.h"
#include "sim/mcu/board.h"
#include "sim/mcu/peripherals.h"
#include "sim/mpu6050/i2c_monitor.h"
#include "sim/mpu6050/i2c_slave.h"
#include "sim/robot/robot.h"
#include "sim/trace/vcd.h"

namespace vardo::sim {
namespace {

constexpr uint32_t kApb2enr = 0x40021018, kGpioaCrl = 0x40010800;
constexpr uint32_t kAdc = 0x40012400, kAdcSr = kAdc + 0x00, kAdcCr2 = kAdc + 0x08,
                   kAdcSqr3 = kAdc + 0x34, kAdcDr = kAdc + 0x4C;

const PinId kScl = wiring::kScl.pin, kSda = wiring::kSda.pin;

// A register file that keeps nothing.
struct NoRegisters : mpu::I2cSlave::Target {
    bool busy() const override { return false; }
    void write(uint8_t, uint8_t) override {}
    uint8_t read(uint8_t) override { return 0x5A; }
    bool advances(uint8_t) const override { return true; }
};

// The master's side of the bus: writes to the slave's address (a start, clocked bytes, a
// stop) again and again, with time passing between the edges, until `until`.
void stir(Board& b, Ticks until) {
    Pins& p = b.pins();
    auto set = [&](PinId pin, bool level) {
        p.drive(pin, Source::McuOutput, Strength::Device, level);
        b.run_until(std::min(until, b.now() + us(3)));
    };
    while (b.now() < until) {
        set(kSda, true);
        set(kScl, true);
        set(kSda, false);  // start
        for (uint8_t byte : {uint8_t{0xD0}, uint8_t{0x6B}}) {
            for (int bit = 7; bit >= -1; --bit) {  // -1: the acknowledge clock
                set(kScl, false);
                set(kSda, bit >= 0 && (byte >> bit) & 1);
                set(kScl, true);
            }
        }
        set(kScl, false);
        set(kSda, false);
        set(kScl, true);
        set(kSda, true);  // stop
    }
}

// One conversion of channel 4 (PA4, the battery divider).
uint32_t convert_battery_channel(Board& b) {
    b.write(kApb2enr, (1u << 2) | (1u << 9), 4);
    b.write(kGpioaCrl, 0x44404444, 4);  // PA4 analogue input
    b.write(kAdcCr2, 1, 4);
    b.write(kAdcSqr3, 4, 4);
    b.write(kAdcCr2, 1 | (7u << 17) | (1u << 20), 4);
    b.write(kAdcCr2, 1 | (7u << 17) | (1u << 20) | (1u << 22), 4);
    b.run_until(b.now() + us(100));
    EXPECT_TRUE(b.read(kAdcSr, 4) & 2) << "conversion done";
    return b.read(kAdcDr, 4);
}

TEST(OwnerLifetime, AModelThatGoesMidRunLeavesNothingOnTheBoard) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<void>(Board&)> make;
        size_t events_while_alive;  // at least this many of its events queued when it goes
    };
    const Case cases[] = {
        {"robot falling, encoder edges queued",
         [](Board& b) {
             auto r = std::make_shared<Robot>(b);
             r->hold(30);
             r->release();
             return r;
         },
         3},
        {"bus monitor", [](Board& b) { return std::make_shared<I2cMonitor>(b, kScl, kSda); }, 0},
        {"bus slave",
         [](Board& b) {
             auto regs = std::make_shared<NoRegisters>();
             auto slave = std::make_shared<mpu::I2cSlave>(b, kScl, kSda, 0x68, *regs);
             return std::shared_ptr<void>(slave.get(), [regs, slave](void*) mutable {
                 slave.reset();  // before its register file
                 regs.reset();
             });
         },
         0},
        {"trace with a PWM waveform",
         [](Board& b) {
             std::FILE* f = std::tmpfile();
             auto* t = new VcdTrace(b, f);
             const wiring::Motor& m = wiring::kMotors[0];
             t->add_pwm(m.pwm.pin, "PWMA", m.pwm_timer, m.pwm_channel);
             t->add(kScl, "SCL");
             t->add(kSda, "SDA");
             t->start();
             return std::shared_ptr<void>(t, [f](void* p) {
                 delete static_cast<VcdTrace*>(p);
                 std::fclose(f);
             });
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board b;
        std::shared_ptr<void> owner = c.make(b);
        stir(b, ms(5));
        while (b.events().size() < c.events_while_alive && b.now() < ms(1000))
            stir(b, b.now() + us(1));
        ASSERT_GE(b.events().size(), c.events_while_alive);
        owner.reset();
        EXPECT_EQ(b.events().size(), 0u) << "its events went with it";
        const Ticks until = b.now() + ms(20);
        stir(b, until);
        EXPECT_EQ(b.now(), until);
        // The battery input reads 0 V with no robot on the board.
        EXPECT_EQ(convert_battery_channel(b), 0u);
    }
}

}  // namespace
}  // namespace vardo::sim
