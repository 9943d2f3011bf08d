// A board with the firmware bound to it and the MPU-6050 at its bus pins (a rig without the
// robot), for tests that call the firmware's functions directly or run its start-up. The
// chip's motion processor is held (no packets of its own) and its INT pin is left unconnected:
// the tests put each packet into the FIFO and pulse the sensor line themselves.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/wiring.h"
#include "sim/firmware/firmware.h"
#include "sim/mcu/board.h"
#include "sim/mcu/peripherals.h"
#include "sim/mcu/pins.h"
#include "sim/mpu6050/mpu6050.h"
#include "sim/run/rig.h"

// The firmware's headers come last: they define register and pin macros (INT, AIN1, ...).
#include "SYSTEM/sys/sys.h"

namespace vardo::test {

// One packet as the motion processor writes it with the start-up's features: quaternion
// (w, x, y, z, 2^30 = 1), raw acceleration, calibrated rates (big-endian words), and the
// gesture block.
struct DmpPacket {
    int32_t quat[4] = {1 << 30, 0, 0, 0};
    int16_t accel[3] = {0, 0, 16384};
    int16_t gyro[3] = {0, 0, 0};
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out;
        auto put = [&out](uint32_t v, int n) {
            for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        };
        for (int32_t q : quat) put(static_cast<uint32_t>(q), 4);
        for (int16_t a : accel) put(static_cast<uint16_t>(a), 2);
        for (int16_t g : gyro) put(static_cast<uint16_t>(g), 2);
        put(0, 4);
        return out;
    }
};

// Pitch in degrees as the read-out turns a packet's quaternion into one.
inline float readout_pitch(const int32_t q[4]) {
    const float k = 1073741824.0f;
    float w = static_cast<float>(q[0]) / k, x = static_cast<float>(q[1]) / k;
    float y = static_cast<float>(q[2]) / k, z = static_cast<float>(q[3]) / k;
    float s = -2 * x * z + 2 * w * y;
    return static_cast<float>(std::asin(static_cast<double>(s)) * 57.3);
}

// A unit quaternion about the pitch axis whose read-out gives `pitch` degrees (the read-out
// scales radians by 57.3): exactly where the float grid of the read-out has the value, else
// the nearest value just beyond it (away from zero), so that the controller's truncations
// give what the exact value would.
inline DmpPacket packet_for_pitch(float pitch) {
    DmpPacket p, beyond;
    float beyond_excess = INFINITY;
    const double half = pitch / 57.3 / 2;
    const double k = 1073741824.0;
    const long long y0 = std::llround(std::sin(half) * k);
    const long long w0 = std::llround(std::cos(half) * k);
    // Near w = 1 a float step is 64 units of 2^-30: try a few of them with each y.
    for (long long d = 0; d < 2048; ++d) {
        for (long long y : {y0 + d, y0 - d}) {
            for (long long j = 0; j <= 8; ++j) {
                for (long long w : {w0 - 64 * j, w0 + 64 * j}) {
                    if (w > (1LL << 30)) continue;
                    p.quat[0] = static_cast<int32_t>(w);
                    p.quat[2] = static_cast<int32_t>(y);
                    const float got = readout_pitch(p.quat);
                    if (got == pitch) return p;
                    const float excess = pitch >= 0 ? got - pitch : pitch - got;
                    if (excess > 0 && excess < beyond_excess) {
                        beyond_excess = excess;
                        beyond = p;
                    }
                }
            }
        }
    }
    EXPECT_LT(beyond_excess, 1e-6f) << "no quaternion reads out as " << pitch;
    return beyond;
}

class FirmwareTest : public ::testing::Test {
  protected:
    FirmwareTest() {
        sim::bind_firmware(board);
        sensor.dmp().set_fault(sim::mpu::DmpFault::Stall, true);
        // What reads() and bring_ups() count.
        sensor.monitor().set_recording(true);
        sensor.set_logging(true);
        board.usart1().record(true);  // what console() reads
        board.usart3().record(true);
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
    // The H-bridge inputs as wired: motor A's IN1 and IN2, then motor B's.
    std::vector<uint32_t> motor_lines() {
        std::vector<uint32_t> out;
        for (const auto& m : sim::wiring::kMotors)
            for (const auto& l : {m.in1, m.in2}) out.push_back(board.pins().level(l.pin));
        return out;
    }
    static constexpr uint32_t kTim2 = 0x40000000, kTim3 = 0x40000400, kTim4 = 0x40000800;
    // The compare registers of the PWM channels: motor B's (CCR3) and motor A's (CCR4).
    static constexpr uint32_t kTim3Ccr3 = kTim3 + 0x3C, kTim3Ccr4 = kTim3 + 0x40;
    static_assert(sim::wiring::kMotors[0].pwm_timer == 3 &&
                  sim::wiring::kMotors[0].pwm_channel == 4 &&
                  sim::wiring::kMotors[1].pwm_timer == 3 &&
                  sim::wiring::kMotors[1].pwm_channel == 3);
    static constexpr uint32_t kGpioA = 0x40010800, kGpioB = 0x40010C00, kRcc = 0x40021000;
    static constexpr uint32_t kAdc1 = 0x40012400, kNvic = 0xE000E100, kScb = 0xE000ED00;

    // Every sample from now on carries this packet.
    void script(const DmpPacket& p) { packet_ = p; }
    void script_pitch(float pitch) { script(packet_for_pitch(pitch)); }
    // The next samples carry no packet (the line pulses, the FIFO stays empty).
    void script_nothing() { packet_.reset(); }

    // The whole start-up on the chip; it ends with the sensor line armed.
    void boot() {
        auto r = board.run(sim::firmware_main, board.now() + kBootTime);
        ASSERT_FALSE(r.failure) << r.reason;
        ASSERT_TRUE(board.nvic().enabled(23)) << "the start-up did not finish";
        sensor.regs().fifo_clear();
        reads_seen_ = sensor.monitor().events().size();
    }

    // One sensor sample: the packet into the FIFO, the line low for 50 us, then the rest of a
    // 5 ms period.
    void sample() {
        if (packet_)
            for (uint8_t byte : packet_->bytes()) sensor.regs().fifo_push(byte);
        board.pins().drive(kInt, sim::Source::Device, sim::Strength::Device, false);
        board.run_until(board.now() + sim::us(50));
        board.pins().release(kInt, sim::Source::Device);
        board.run_until(board.now() + sim::ms(5) - sim::us(50));
    }

    // Read-outs the firmware made so far: each one starts by asking the FIFO's count
    // (a write of register 0x72 to the chip's address).
    int reads() {
        const auto& ev = sensor.monitor().events();
        for (; reads_seen_ + 2 < ev.size(); ++reads_seen_) {
            const auto& a = ev[reads_seen_];
            const auto& b = ev[reads_seen_ + 1];
            const auto& c = ev[reads_seen_ + 2];
            if (a.kind == sim::I2cEvent::Start && b.kind == sim::I2cEvent::Byte &&
                b.value == 0xD0 && c.kind == sim::I2cEvent::Byte && c.value == 0x72)
                ++reads_;
        }
        return reads_;
    }

    // Start-ups that reached the sensor driver: each resets the device (PWR_MGMT_1 bit 7).
    int bring_ups() const {
        int n = 0;
        for (const auto& w : sensor.reg_writes()) n += w.reg == 0x6B && (w.value & 0x80);
        return n;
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

    static constexpr sim::PinId kInt = sim::wiring::kSensorInt.pin;
    static constexpr sim::Ticks kBootTime = sim::ms(1700);  // the start-up with room to spare
    static constexpr sim::Ticks kRunaway = sim::ms(8000);   // beyond every test's run

    // The sensor alone on the board: no robot, no noise, its INT pin not wired.
    static sim::RigConfig sensor_alone() {
        sim::RigConfig c;
        c.robot = c.sensor_int = c.sensor_noise = false;
        return c;
    }
    sim::Rig rig{sensor_alone()};
    sim::Board& board = rig.board;
    sim::Mpu6050& sensor = rig.sensor;

  private:
    std::optional<DmpPacket> packet_;
    size_t reads_seen_ = 0;
    int reads_ = 0;
};

}  // namespace vardo::test
