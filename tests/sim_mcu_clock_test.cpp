// RCC, FLASH and PWR models: clock gating, oscillator and PLL start-up in virtual time, the
// system clock switch, peripheral resets.
#include <gtest/gtest.h>

#include <string>

#include "tests/sim_mcu_helpers.h"

using namespace vardo::sim;
using namespace vardo::sim::testing;

namespace {

TEST(SimMcuClock, PeripheralWithItsClockOffIgnoresWritesAndReadsZero) {
    struct Case {
        const char* name;
        uint32_t enable_reg;
        int bit;
        uint32_t reg;    // a writable register of the peripheral
        uint32_t reset;  // its reset value
        uint32_t value;  // a value that reads back as written
    };
    const Case cases[] = {
        {"GPIOA ODR", kApb2enr, 2, GPIOA_BASE + 0x0C, 0, 0x1234},
        {"GPIOC CRH", kApb2enr, 4, GPIOC_BASE + 0x04, 0x44444444, 0x33333333},
        {"AFIO EXTICR2", kApb2enr, 0, AFIO_BASE + 0x0C, 0, 0x0010},
        {"ADC1 SQR3", kApb2enr, 9, ADC1_BASE + 0x34, 0, 4},
        {"USART1 BRR", kApb2enr, 14, USART1_BASE + 0x08, 0, 0x232},
        {"TIM2 ARR", kApb1enr, 0, TIM2_BASE + 0x2C, 0xFFFF, 7199},
        {"TIM3 PSC", kApb1enr, 1, TIM3_BASE + 0x28, 0, 71},
        {"TIM4 ARR", kApb1enr, 2, TIM4_BASE + 0x2C, 0xFFFF, 99},
        {"USART3 BRR", kApb1enr, 18, USART3_BASE + 0x08, 0, 0x138},
        {"PWR CR", kApb1enr, 28, PWR_BASE + 0x00, 0, 0x10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board b;
        b.write(c.reg, c.value, 4);
        EXPECT_EQ(b.read(c.reg, 4), 0u) << "reads 0 with the clock off";
        set_bits(b, c.enable_reg, 1u << c.bit);
        EXPECT_EQ(b.read(c.reg, 4), c.reset) << "the write with the clock off was dropped";
        b.write(c.reg, c.value, 4);
        EXPECT_EQ(b.read(c.reg, 4), c.value);
        // The other bus's bit of the same number does not gate this peripheral.
        uint32_t other = c.enable_reg == kApb2enr ? kApb1enr : kApb2enr;
        b.write(other, 0, 4);
        EXPECT_EQ(b.read(c.reg, 4), c.value);
    }
    // The flash interface has no enable bit.
    Board b;
    b.write(FLASH_R_BASE, 0x32, 4);
    EXPECT_EQ(b.read(FLASH_R_BASE, 4), 0x32u);
}

TEST(SimMcuClock, ResetBitReturnsThePeripheralToResetAndHoldsIt) {
    Board b;
    set_bits(b, kApb2enr, (1u << 14) | (1u << 9));
    b.write(USART1_BASE + 0x08, 0x232, 4);
    b.write(ADC1_BASE + 0x34, 4, 4);
    set_bits(b, kApb2rstr, 1u << 14);
    EXPECT_EQ(b.read(USART1_BASE + 0x08, 4), 0u);
    b.write(USART1_BASE + 0x08, 0x271, 4);  // held in reset: ignored
    b.write(kApb2rstr, 0, 4);
    EXPECT_EQ(b.read(USART1_BASE + 0x08, 4), 0u);
    EXPECT_EQ(b.read(USART1_BASE + 0x00, 4), 0xC0u) << "SR back to TXE|TC";
    EXPECT_EQ(b.read(ADC1_BASE + 0x34, 4), 4u) << "ADC1 was not in the reset pulse";
}

TEST(SimMcuClock, ClockStartFollowsCrystalPllAndSwitch) {
    Board b;
    EXPECT_EQ(b.read(kRccCr, 4), 0x00000083u);
    EXPECT_EQ(b.read(kRccCfgr, 4), 0u);
    EXPECT_EQ(b.read(RCC_BASE + 0x14, 4), 0x14u);
    EXPECT_EQ(b.read(RCC_BASE + 0x24, 4), 0x0C000000u);
    EXPECT_EQ(b.sysclk_hz(), 8'000'000u);

    // The firmware's sequence through the register proxies, counting loop passes: polling
    // jumps time to the flag instead of spinning through it.
    RCC->CR |= 0x00010000;
    Ticks t0 = b.now();
    int polls = 0;
    while (!(RCC->CR >> 17 & 1)) ++polls;
    EXPECT_GE(b.now() - t0, ms(1));
    EXPECT_LT(b.now() - t0, ms(1) + us(1));
    EXPECT_LT(polls, 4);

    RCC->CFGR = 0x00000400;
    RCC->CFGR |= 7u << 18;
    RCC->CFGR |= 1u << 16;
    RCC->CR |= 0x01000000;
    t0 = b.now();
    polls = 0;
    while (!(RCC->CR >> 25 & 1)) ++polls;
    EXPECT_GE(b.now() - t0, us(200));
    EXPECT_LT(b.now() - t0, us(201));
    EXPECT_LT(polls, 4);

    FLASH->ACR = 0x32;
    RCC->CFGR |= 2;
    EXPECT_EQ((RCC->CFGR >> 2) & 3, 2u);
    EXPECT_EQ(b.read(kRccCfgr, 4), 0x001D040Au);
    EXPECT_EQ(b.sysclk_hz(), 72'000'000u);
    EXPECT_EQ(b.pclk1_hz(), 36'000'000u);
    EXPECT_EQ(b.pclk2_hz(), 72'000'000u);

    // Read-only bits: SWS is the hardware's, and the running PLL keeps its settings.
    b.write(kRccCfgr, 0x0000040E | (3u << 18), 4);
    EXPECT_EQ(b.read(kRccCfgr, 4), 0x001D040Au);
    // The clock in use cannot be stopped.
    b.write(kRccCr, 0, 4);
    EXPECT_TRUE(b.read(kRccCr, 4) & (1u << 25));
}

TEST(SimMcuClock, SwitchWaitsForItsSource) {
    struct Case {
        const char* name;
        bool hse_fails;
        uint32_t sw;
        uint32_t sws_after;  // 10 ms after asking
        uint32_t sysclk;
    };
    const Case cases[] = {
        {"HSE starts", false, 1, 1, 8'000'000},
        {"HSE never starts", true, 1, 0, 8'000'000},
        {"PLL from a dead HSE", true, 2, 0, 8'000'000},
        {"PLL from HSE", false, 2, 2, 72'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board b;
        b.rcc().set_hse_fails(c.hse_fails);
        b.write(FLASH_R_BASE, 0x32, 4);
        b.write(kRccCfgr, (7u << 18) | (1u << 16) | (4u << 8) | c.sw, 4);
        b.write(kRccCr, 0x83 | (1u << 16) | (1u << 24), 4);
        EXPECT_EQ((b.read(kRccCfgr, 4) >> 2) & 3, 0u) << "not before the source is ready";
        b.run_until(b.now() + ms(10));
        EXPECT_EQ((b.read(kRccCfgr, 4) >> 2) & 3, c.sws_after);
        EXPECT_EQ(b.sysclk_hz(), c.sysclk);
        EXPECT_EQ(bool(b.read(kRccCr, 4) & (1u << 17)), !c.hse_fails);
    }
}

TEST(SimMcuClock, ResetFlagsTellPowerOnFromSoftwareReset) {
    Board b;
    EXPECT_EQ(b.read(RCC_BASE + 0x24, 4), 0x0C000000u);
    b.write(RCC_BASE + 0x24, 1u << 24, 4);  // RMVF
    EXPECT_EQ(b.read(RCC_BASE + 0x24, 4), 0u);
    set_bits(b, kApb2enr, 1u << 2);
    b.reset_mcu();
    EXPECT_EQ(b.read(RCC_BASE + 0x24, 4), 0x14000000u);  // SFTRSTF | PINRSTF
    EXPECT_EQ(b.read(kApb2enr, 4), 0u);
    EXPECT_EQ(b.read(kRccCr, 4), 0x83u);
}

TEST(SimMcuClock, FlashAndPwrKeepTheirSpecialBits) {
    Board b;
    EXPECT_EQ(b.read(FLASH_R_BASE, 4), 0x30u);
    b.write(FLASH_R_BASE, b.read(FLASH_R_BASE, 4) | 0x32, 4);
    EXPECT_EQ(b.read(FLASH_R_BASE, 4), 0x32u);
    b.write(FLASH_R_BASE, 0x2, 4);  // prefetch off: its status follows
    EXPECT_EQ(b.read(FLASH_R_BASE, 4), 0x2u);
    b.write(FLASH_R_BASE, 0x20, 4);  // PRFTBS alone is read-only
    EXPECT_EQ(b.read(FLASH_R_BASE, 4), 0u);

    set_bits(b, kApb1enr, 1u << 28);
    b.write(PWR_BASE + 0x04, 0xFFFF, 4);
    EXPECT_EQ(b.read(PWR_BASE + 0x04, 4), 0x100u) << "only EWUP is writable in CSR";
    b.write(PWR_BASE + 0x00, (1u << 2) | (1u << 1), 4);
    EXPECT_EQ(b.read(PWR_BASE + 0x00, 4), 1u << 1) << "CWUF reads 0";
}

}  // namespace
