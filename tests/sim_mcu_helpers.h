// Shared set-up for the peripheral model tests: a board switched to 72 MHz the way the
// firmware does it (8 MHz crystal, PLL x9, APB1 = HCLK / 2), using bus accesses that cost
// no time so each test starts from a known instant.
#pragma once

#include "firmware/chip/stm32f103.h"
#include "sim/mcu/board.h"
#include "sim/mcu/peripherals.h"

namespace vardo::sim::testing {

constexpr uint32_t kRccCr = RCC_BASE + 0x00, kRccCfgr = RCC_BASE + 0x04,
                   kApb2rstr = RCC_BASE + 0x0C, kApb1rstr = RCC_BASE + 0x10,
                   kApb2enr = RCC_BASE + 0x18, kApb1enr = RCC_BASE + 0x1C;

inline void set_bits(Board& b, uint32_t addr, uint32_t bits) {
    b.write(addr, b.read(addr, 4) | bits, 4);
}

inline void clock_72mhz(Board& b) {
    set_bits(b, kRccCr, 1u << 16);  // HSEON
    b.run_until(b.now() + ms(2));
    b.write(kRccCfgr, 0x00000400 | (7u << 18) | (1u << 16), 4);  // APB1 / 2, PLL x9 from HSE
    set_bits(b, kRccCr, 1u << 24);                               // PLLON
    b.run_until(b.now() + ms(1));
    b.write(FLASH_R_BASE, 0x32, 4);  // two wait states, prefetch on: needed above 48 MHz
    set_bits(b, kRccCfgr, 2);        // SW = PLL
}

// ADC1 at 12 MHz with its battery input PA4 as an analogue input.
inline void adc_ready(Board& b) {
    set_bits(b, kRccCfgr, 2u << 14);  // ADC clock = APB2 / 6
    set_bits(b, kApb2enr, (1u << 9) | (1u << 2));
    b.write(GPIOA_BASE, b.read(GPIOA_BASE, 4) & ~(0xFu << 16), 4);
}

}  // namespace vardo::sim::testing
