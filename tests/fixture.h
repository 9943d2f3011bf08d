// A board with the firmware bound to it and the sensor stand-in, for tests that call the
// firmware's functions directly or run its start-up.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/doubles/imu_double.h"
#include "sim/firmware/firmware.h"
#include "sim/mcu/board.h"
#include "sim/mcu/peripherals.h"
#include "sim/mcu/pins.h"

// The firmware's headers come last: they define register and pin macros (INT, AIN1, ...).
#include "SYSTEM/sys/sys.h"

namespace vardo::test {

class FirmwareTest : public ::testing::Test {
  protected:
    FirmwareTest() {
        sim::bind_firmware(board);
        // A firmware that never comes back (an interrupt that re-enters for ever, a wait
        // that never ends) fails the test at this point of virtual time instead of hanging it.
        board.events().schedule(
            kRunaway, [] { throw sim::SimFault("the firmware never came back"); },
            sim::Owner::World);
    }

    // Register contents without cost or interrupts, by the register's own name
    // (peek(TIM3->CCR4), peek(AIN1)).
    template <typename T>
    uint32_t peek(const vardo_reg<T>& r) {
        return board.read(r.address(), sizeof(T));
    }
    template <typename T>
    void poke(const vardo_reg<T>& r, uint32_t v) {
        board.write(r.address(), v, sizeof(T));
    }

    // What the hardware sees, by address and pin, independent of the firmware's own names.
    uint32_t reg(uint32_t addr) { return board.read(addr, 4); }
    void set_reg(uint32_t addr, uint32_t v) { board.write(addr, v, 4); }
    bool pin(sim::Port port, int n) { return board.pins().level({port, n}); }
    // The H-bridge inputs as wired: motor A on PB13 (IN1) and PB12 (IN2), motor B on PB14
    // (IN1) and PB15 (IN2).
    std::vector<uint32_t> motor_lines() {
        return {pin(sim::PB, 13), pin(sim::PB, 12), pin(sim::PB, 14), pin(sim::PB, 15)};
    }
    static constexpr uint32_t kTim2 = 0x40000000, kTim3 = 0x40000400, kTim4 = 0x40000800;
    static constexpr uint32_t kTim3Ccr3 = kTim3 + 0x3C, kTim3Ccr4 = kTim3 + 0x40;  // PB0, PB1
    static constexpr uint32_t kGpioA = 0x40010800, kGpioB = 0x40010C00, kRcc = 0x40021000;
    static constexpr uint32_t kAdc1 = 0x40012400, kNvic = 0xE000E100, kScb = 0xE000ED00;

    // Every sample the firmware reads from now on is `s`.
    void script(const sim::AttitudeSample& s) {
        imu.source = [s] { return std::optional<sim::AttitudeSample>(s); };
    }
    void script_pitch(float pitch) {
        sim::AttitudeSample s;
        s.pitch = pitch;
        script(s);
    }

    // The whole start-up, with the sensor's own pulses held back; afterwards the test makes
    // the samples itself with sample().
    void boot() {
        imu.period = sim::ms(1'000'000);
        auto r = board.run(sim::firmware_main, board.now() + sim::ms(200));
        ASSERT_FALSE(r.failure) << r.reason;
        imu.stop_pulses();
        imu.period = sim::ms(5);
    }

    // One sensor sample: the line low for 50 us, then the rest of a 5 ms period.
    void sample() {
        board.pins().drive(kInt, sim::Source::Device, sim::Strength::Device, false);
        board.run_until(board.now() + sim::us(50));
        board.pins().release(kInt, sim::Source::Device);
        board.run_until(board.now() + sim::ms(5) - sim::us(50));
    }

    // The shared state of the balance loop, by name.
    static std::map<std::string, double> shared_state() {
        return {
            {"Way_Angle", Way_Angle},
            {"Flag_Show", Flag_Show},
            {"Encoder_Left", Encoder_Left},
            {"Encoder_Right", Encoder_Right},
            {"Moto1", Moto1},
            {"Moto2", Moto2},
            {"Angle_Balance", Angle_Balance},
            {"Gyro_Balance", Gyro_Balance},
            {"Gyro_Turn", Gyro_Turn},
            {"Acceleration_Z", Acceleration_Z},
            {"delay_50", delay_50},
            {"delay_flag", delay_flag},
            {"Balance_Pwm", Balance_Pwm},
            {"Velocity_Pwm", Velocity_Pwm},
            {"Flag_Target", Flag_Target},
        };
    }
    // As the start-up leaves it: all initial values, and the console selected.
    static std::map<std::string, double> state_after_start_up() {
        auto s = shared_state();
        for (auto& [name, value] : s) value = 0;
        s["Way_Angle"] = 1;
        s["Flag_Show"] = 1;
        return s;
    }

    std::string console() { return board.usart1().text(); }

    static constexpr sim::PinId kInt{sim::PB, 5};
    static constexpr sim::Ticks kRunaway = sim::ms(4000);  // beyond every test's run

    sim::Board board;
    sim::ImuDouble imu{board};
};

}  // namespace vardo::test
