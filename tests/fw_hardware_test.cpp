// Board support checked where the hardware sees it: registers by address, pins by port and
// number, and the register writes each routine makes, in order.
#include <cstdio>
#include <ostream>
#include <vector>

#include "tests/fixture.h"

namespace vardo::sim {
// A write as the failure message shows it (found by argument-dependent lookup).
void PrintTo(const Access& a, std::ostream* os) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "{0x%08X <- 0x%08X}", a.addr, a.value);
    *os << buf;
}
}  // namespace vardo::sim

namespace vardo::test {
namespace {

using sim::Access;

class HardwareTest : public FirmwareTest {
  protected:
    // The register writes `f` makes, in order.
    std::vector<Access> writes_of(const std::function<void()>& f) {
        std::vector<Access> log;
        board.record_writes(&log);
        f();
        board.record_writes(nullptr);
        return log;
    }
    // Every encoder interrupt off in the NVIC, so a test can call a handler itself.
    void handlers_by_hand() { set_reg(kNvic + 0x80, (1u << 28) | (1u << 30)); }
};

// Each overflow handler acknowledges its own timer's update flag and nothing else.
TEST_F(HardwareTest, OverflowHandlersClearOnlyTheirOwnTimersUpdateFlag) {
    struct Case {
        const char* name;
        void (*handler)();
        uint32_t own, other;
    };
    const Case cases[] = {
        {"TIM2_IRQHandler", TIM2_IRQHandler, kTim2, kTim4},
        {"TIM4_IRQHandler", TIM4_IRQHandler, kTim4, kTim2},
    };
    Encoder_Init_TIM2();
    Encoder_Init_TIM4();
    handlers_by_hand();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t base : {kTim2, kTim4}) {
            set_reg(base + 0x24, 1234);                     // CNT
            set_reg(base + 0x14, 1);                        // EGR UG: an update, UIF set
            set_reg(base + 0x10, reg(base + 0x10) | 0x40);  // SR keeps TIF as it is
            set_reg(base + 0x24, 1234);
        }
        ASSERT_EQ(reg(c.own + 0x10) & 1, 1u);
        c.handler();
        EXPECT_EQ(reg(c.own + 0x10) & 1, 0u) << "own update flag acknowledged";
        EXPECT_EQ(reg(c.other + 0x10) & 1, 1u) << "the other timer's flag untouched";
        EXPECT_EQ(reg(c.own + 0x24), 1234u) << "counter untouched";
        EXPECT_EQ(reg(c.other + 0x24), 1234u);
        EXPECT_FALSE(board.irq_line(c.own == kTim2 ? 28 : 30)) << "request withdrawn";
    }
}

// Read_Encoder(n) reads timer n as a signed 16-bit count and clears it, no other timer.
TEST_F(HardwareTest, ReadEncoderReadsAndClearsExactlyItsTimer) {
    struct Case {
        u8 timer;
        int reading;
        uint32_t tim2, tim3, tim4;  // counters afterwards
    };
    const Case cases[] = {
        {2, -5, 0, 300, 7},    {3, 300, 65531, 0, 7}, {4, 7, 65531, 300, 0},
        {1, 0, 65531, 300, 7}, {5, 0, 65531, 300, 7},
    };
    Encoder_Init_TIM2();
    Encoder_Init_TIM4();
    set_reg(kRcc + 0x1C, reg(kRcc + 0x1C) | 2);  // TIM3 clocked but stopped: a fixed count
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.timer));
        set_reg(kTim2 + 0x24, 65531);
        set_reg(kTim3 + 0x24, 300);
        set_reg(kTim4 + 0x24, 7);
        EXPECT_EQ(Read_Encoder(c.timer), c.reading);
        EXPECT_EQ(reg(kTim2 + 0x24), c.tim2);
        EXPECT_EQ(reg(kTim3 + 0x24), c.tim3);
        EXPECT_EQ(reg(kTim4 + 0x24), c.tim4);
    }
}

// The clock set-up from reset, write by write: the tree back to its reset state, then the
// crystal, the PLL at x9 with APB1 halved, two flash wait states, the switch.
TEST_F(HardwareTest, ClockInitWritesTheTreeStepByStep) {
    const uint32_t cr = kRcc, cfgr = kRcc + 4;
    const std::vector<Access> expected = {
        {kRcc + 0x10, 0, 4},           // APB1RSTR
        {kRcc + 0x0C, 0, 4},           // APB2RSTR
        {kRcc + 0x14, 0x14, 4},        // AHBENR: flash interface and SRAM
        {kRcc + 0x18, 0, 4},           // APB2ENR
        {kRcc + 0x1C, 0, 4},           // APB1ENR
        {cr, 0x00000083, 4},           // HSION
        {cfgr, 0, 4},                  // SW, prescalers, MCO
        {cr, 0x00000083, 4},           // HSEON, CSSON, PLLON off
        {cr, 0x00000083, 4},           // HSEBYP off
        {cfgr, 0, 4},                  // PLL source, divider, multiplier, USB
        {kRcc + 0x08, 0, 4},           // CIR
        {kScb + 0x08, 0x08000000, 4},  // VTOR
        {cr, 0x00010083, 4},           // HSEON
        {cfgr, 0x00000400, 4},         // APB1 = HCLK / 2
        {cfgr, 0x001C0400, 4},         // PLLMUL x9
        {cfgr, 0x001D0400, 4},         // PLLSRC = HSE
        {0x40022000, 0x00000032, 4},   // FLASH_ACR: 2 wait states, prefetch
        {cr, 0x01030083, 4},           // PLLON
        {cfgr, 0x001D0402, 4},         // SW = PLL
    };
    EXPECT_EQ(writes_of([] { Stm32_Clock_Init(9); }), expected);
    EXPECT_EQ(board.sysclk_hz(), 72'000'000u);
}

// From a tree left in a state the reset of the tree must undo, the result is the same.
TEST_F(HardwareTest, ClockInitUndoesWhateverTheTreeWasLeftIn) {
    set_reg(kRcc + 0x1C, 0x7);                      // TIM2..4 clocked
    set_reg(kRcc + 0x18, 0x4000 | 0x200 | 0xD);     // USART1, ADC1, ports, AFIO
    set_reg(kRcc + 0x10, 0x4);                      // TIM4 held in reset
    set_reg(kRcc + 0x0C, 0x4000);                   // USART1 held in reset
    set_reg(kRcc + 0x14, 0x17);                     // DMA1 clocked
    set_reg(kRcc + 0x08, 0x1F00);                   // clock interrupts enabled
    set_reg(kRcc + 0x04, (3u << 24) | (3u << 14));  // MCO, ADC prescaler
    set_reg(kRcc, reg(kRcc) | (1u << 18));          // HSE bypass
    set_reg(kScb + 0x08, 0x20000000);
    Stm32_Clock_Init(9);
    EXPECT_EQ(reg(kRcc + 0x1C), 0u);
    EXPECT_EQ(reg(kRcc + 0x18), 0u);
    EXPECT_EQ(reg(kRcc + 0x10), 0u);
    EXPECT_EQ(reg(kRcc + 0x0C), 0u);
    EXPECT_EQ(reg(kRcc + 0x14), 0x14u);
    EXPECT_EQ(reg(kRcc + 0x08), 0u);
    EXPECT_EQ(reg(kRcc + 0x04), 0x001D040Au) << "PLL x9 from HSE, APB1 / 2, PLL in use";
    EXPECT_EQ(reg(kRcc) & (1u << 18), 0u) << "no bypass: the crystal oscillates";
    EXPECT_EQ(reg(kScb + 0x08), 0x08000000u);
    EXPECT_EQ(reg(0x40022000) & 0x17, 0x12u);
}

// The standby routine: deep sleep selected as standby, wake-up pin on, wake-up flag cleared,
// then the wait for interrupt that stops the chip; it does not come back.
TEST_F(HardwareTest, StandbyStopsTheChip) {
    const uint32_t pwr_cr = 0x40007000, pwr_csr = 0x40007004;
    std::vector<Access> log;
    board.record_writes(&log);
    EXPECT_THROW(Sys_Standby(), sim::StandbyEntered);
    board.record_writes(nullptr);
    const std::vector<Access> expected = {
        {kScb + 0x10, 1u << 2, 4},   // SCR: SLEEPDEEP
        {kRcc + 0x1C, 1u << 28, 4},  // PWR clock
        {pwr_csr, 1u << 8, 4},       // EWUP
        {pwr_cr, 1u << 2, 4},        // CWUF
        {pwr_cr, 1u << 1, 4},        // PDDS
    };
    EXPECT_EQ(log, expected);
    EXPECT_EQ(reg(kScb + 0x10) & 4, 4u);
    EXPECT_EQ(reg(pwr_cr) & 2, 2u);
    EXPECT_EQ(reg(pwr_csr) & 0x100, 0x100u);
}

// The ADC set-up leaves PA4 analogue, the converter calibrated and channel 4 sampled long.
TEST_F(HardwareTest, AdcInitPreparesTheBatteryInput) {
    Stm32_Clock_Init(9);
    const std::vector<Access> w = writes_of([] { Adc_Init(); });
    EXPECT_EQ((reg(kGpioA) >> 16) & 0xF, 0u) << "PA4 analogue input";
    EXPECT_EQ((reg(kRcc + 0x04) >> 14) & 3, 2u) << "ADC clock 72 / 6 = 12 MHz";
    EXPECT_EQ(reg(kAdc1 + 0x08) & 0x1F000F, 0x1E0001u) << "on, software start, calibrated";
    EXPECT_EQ(reg(kAdc1 + 0x10), 0x7000u);
    // Calibration reset and calibration were each started with the ADC already on.
    size_t on = w.size(), rstcal = w.size(), cal = w.size();
    for (size_t i = 0; i < w.size(); ++i) {
        if (w[i].addr != kAdc1 + 0x08) continue;
        if ((w[i].value & 1) && on == w.size()) on = i;
        if ((w[i].value & 8) && rstcal == w.size()) rstcal = i;
        if ((w[i].value & 4) && cal == w.size()) cal = i;
    }
    EXPECT_LT(on, rstcal);
    EXPECT_LT(rstcal, cal);
}

// A battery reading converts channel 4 whatever channel was converted before.
TEST_F(HardwareTest, BatteryReadConvertsChannelFourAfterAnyOther) {
    Stm32_Clock_Init(9);
    Adc_Init();
    set_reg(kGpioA, 0);  // PA0..PA7 analogue inputs
    set_reg(kRcc + 0x18, reg(kRcc + 0x18) | (1u << 3));
    set_reg(kGpioB, reg(kGpioB) & ~0xFFu);  // PB0, PB1 analogue inputs
    for (int ch = 0; ch < 10; ++ch) board.adc1().set_input(ch, [ch] { return 0.1 * ch; });
    board.adc1().set_input(4, [] { return 1000 * sim::Adc::kVref / 4096; });  // code 1000
    for (u8 before : {0, 1, 3, 5, 7, 9, 4}) {
        SCOPED_TRACE(int(before));
        Get_Adc(before);
        EXPECT_EQ(Get_battery_volt(), 617);
        EXPECT_EQ(reg(kAdc1 + 0x34) & 0x1F, 4u) << "SQ1 = channel 4";
    }
}

}  // namespace
}  // namespace vardo::test
