// The INT pin of the MPU-6050 and its status register: every source sets its bit in
// INT_STATUS; the sources enabled in INT_ENABLE (data ready, DMP, FIFO overflow, motion,
// I2C master) drive the pin, either as a 50 us pulse per event or latched until the status
// is cleared (INT_PIN_CFG LATCH_INT_EN), active high or low (INT_LEVEL), push-pull or open
// drain (INT_OPEN). The pin reaches the board only once connected.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/mcu/board.h"
#include "sim/mpu6050/registers.h"

namespace vardo::sim::mpu {

class IntPin {
  public:
    static constexpr Ticks kPulse = us(50);
    static constexpr uint8_t kSources =
        kIntDataReady | kIntDmp | kIntI2cMst | kIntFifoOverflow | kIntMotion;

    IntPin(Board& b, Registers& r) : b_(b), r_(r) {}
    ~IntPin();

    void connect(PinId pin);
    void disconnect();
    std::optional<PinId> pin() const { return pin_; }

    // A source fired: its status bit is set; the pin follows if the source is enabled.
    void raise(uint8_t bits);
    // INT_STATUS was cleared (read), or INT_ENABLE / INT_PIN_CFG changed.
    void update();
    // Device reset: no pulse, pin inactive.
    void reset();

    // The pin's logical state (asserted = active, whatever its polarity).
    bool asserted() const;
    uint64_t pulses() const { return pulses_; }

  private:
    void drive();
    Board& b_;
    Registers& r_;
    std::optional<PinId> pin_;
    bool pulsing_ = false;
    EventQueue::Id pulse_end_ = 0;
    uint64_t pulses_ = 0;
};

}  // namespace vardo::sim::mpu
