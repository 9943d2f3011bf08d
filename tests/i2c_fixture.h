// A fresh board with the motion sensor on the bus, the core clock at 72 MHz, delays and the
// bus set up, and the bus monitor emptied.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "HARDWARE/IIC/IIC.h"
#include "SYSTEM/delay/delay.h"
#include "sim/firmware/firmware.h"
#include "sim/mcu/board.h"
#include "sim/mcu/peripherals.h"
#include "sim/mpu6050/mpu6050.h"

namespace vardo::test {

class BusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::bind_firmware(board);
        clock_72mhz();
        delay_init(72);
        IIC_Init();
        // Both lines go low together when IIC_Init makes them outputs: not a frame.
        mpu.monitor().set_recording(true);
        mpu.monitor().clear();
    }

    // HSE 8 MHz x 9 on the PLL, two flash wait states, APB1 at half: the core at 72 MHz,
    // which the delays' microsecond count assumes.
    static void clock_72mhz() {
        RCC->CR |= 1u << 16;  // HSEON
        while (!(RCC->CR & (1u << 17))) {
        }
        FLASH->ACR = 0x32;
        RCC->CFGR = (7u << 18) | (1u << 16) | (4u << 8);  // PLL x9 from HSE, APB1 / 2
        RCC->CR |= 1u << 24;                              // PLLON
        while (!(RCC->CR & (1u << 25))) {
        }
        RCC->CFGR |= 2u;  // system clock from the PLL
        while (((RCC->CFGR >> 2) & 3) != 2) {
        }
    }

    std::string frames() { return mpu.monitor().text(); }
    bool scl() { return board.pins().level(sim::Mpu6050::kScl); }
    bool sda() { return board.pins().level(sim::Mpu6050::kSda); }
    static constexpr sim::PinId kSda = sim::wiring::kSda.pin;
    bool sda_is_output() { return board.gpio(kSda.port).is_output(kSda.pin); }
    bool sda_latch() { return (board.gpio(kSda.port).odr() >> kSda.pin) & 1; }

    sim::Board board;
    sim::Mpu6050 mpu{board};
};

// The level of SDA at every rising edge of SCL, and the times of SCL's edges. The record
// outlives the sampler: pin listeners stay installed for the board's life.
class ClockSampler {
  public:
    struct Record {
        bool on = true;
        std::vector<int> bits;
        std::vector<sim::Ticks> rises, falls;
    };
    explicit ClockSampler(sim::Board& b) : r_(std::make_shared<Record>()) {
        std::shared_ptr<Record> r = r_;
        b.pins().listen(sim::Mpu6050::kScl, [r, &b](sim::PinId, bool level) {
            if (!r->on) return;
            if (level) {
                r->rises.push_back(b.now());
                r->bits.push_back(b.pins().level(sim::Mpu6050::kSda));
            } else {
                r->falls.push_back(b.now());
            }
        });
    }
    ~ClockSampler() { r_->on = false; }
    const std::vector<int>& bits() const { return r_->bits; }
    const std::vector<sim::Ticks>& rises() const { return r_->rises; }
    const std::vector<sim::Ticks>& falls() const { return r_->falls; }
    size_t edges() const { return r_->rises.size() + r_->falls.size(); }

  private:
    std::shared_ptr<Record> r_;
};

}  // namespace vardo::test
