// ADC1 model: calibration bits in ADC clock time, software-started conversions, result
// scaling and the end-of-conversion flag.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "tests/sim_mcu_helpers.h"

using namespace vardo::sim;
using namespace vardo::sim::testing;

namespace {

// Drives the modelled ADC1 through its registers and checks when its flags move and which code
// lands in DR. The fixture leaves the converter on with channel 4 selected; tests then set bit 22
// of CR2 to start a conversion and move virtual time on with run_until. Direct board accesses are
// checked to the exact tick, while polling loops through the register proxies are held to an upper
// bound on elapsed time and passes.
constexpr uint32_t kSr = ADC1_BASE + 0x00, kCr2 = ADC1_BASE + 0x08, kSmpr2 = ADC1_BASE + 0x10,
                   kSqr3 = ADC1_BASE + 0x34, kDr = ADC1_BASE + 0x4C;
constexpr uint32_t kEoc = 1u << 1, kStrt = 1u << 4;
// EXTSEL = 7 selects SWSTART as the trigger and bit 20 enables triggering; a start needs both, as
// well as ADON.
constexpr uint32_t kSoftwareTrigger = (7u << 17) | (1u << 20);
constexpr Ticks kAdcClock = 6;  // 72 MHz / 6 = 12 MHz

class SimMcuAdc : public ::testing::Test {
  protected:
    void SetUp() override {
        clock_72mhz(b);
        adc_ready(b);
        b.write(kCr2, kSoftwareTrigger, 4);
        b.write(kSmpr2, 7u << 12, 4);  // channel 4: 239.5 cycles
        b.write(kSqr3, 4, 4);
        b.write(kCr2, kSoftwareTrigger | 1, 4);  // ADON
    }
    Board b;
};

TEST_F(SimMcuAdc, CalibrationBitsClearAfterTheirTime) {
    struct Case {
        uint32_t bit;
        Ticks takes;
    };
    for (const Case& c : {Case{1u << 3, 2 * kAdcClock}, Case{1u << 2, 83 * kAdcClock}}) {
        SCOPED_TRACE(c.bit);
        Ticks t0 = b.now();
        b.write(kCr2, b.read(kCr2, 4) | c.bit, 4);
        // Writes the bit back as 0 while calibration runs; the next two checks show it still lasts
        // its full time, 12 ticks for bit 3 and 498 for bit 2.
        b.write(kCr2, b.read(kCr2, 4) & ~c.bit, 4);  // software cannot clear it
        b.run_until(t0 + c.takes - 1);
        EXPECT_TRUE(b.read(kCr2, 4) & c.bit);
        b.run_until(t0 + c.takes);
        EXPECT_FALSE(b.read(kCr2, 4) & c.bit);
    }
    // A polled calibration through the proxies jumps to its end.
    ADC1->CR2 |= 1u << 2;
    Ticks t0 = b.now();
    int polls = 0;
    while (ADC1->CR2 & (1u << 2)) ++polls;
    EXPECT_LE(polls, 3);
    EXPECT_LE(b.now() - t0, 83 * kAdcClock + 2 * Board::kAccessCost);
}

TEST_F(SimMcuAdc, ConversionTimeAndResult) {
    double volts = 1.0;
    // The input is a callback that captures volts by reference, so changing the variable later
    // feeds the second conversion without connecting the channel again.
    b.adc1().set_input(4, [&] { return volts; });
    Ticks t0 = b.now();
    b.write(kCr2, b.read(kCr2, 4) | (1u << 22), 4);
    EXPECT_EQ(b.read(kCr2, 4) & (1u << 22), 0u) << "SWSTART clears as the conversion starts";
    EXPECT_EQ(b.read(kSr, 4), kStrt);
    // 239.5 + 12.5 = 252 ADC clocks.
    b.run_until(t0 + 252 * kAdcClock - 1);
    EXPECT_EQ(b.read(kSr, 4), kStrt);
    b.run_until(t0 + 252 * kAdcClock);
    EXPECT_EQ(b.read(kSr, 4), kStrt | kEoc);
    EXPECT_EQ(b.read(kDr, 4), 1241u);  // 1.0 / 3.3 * 4096 = 1241.2
    // The DR read on the line above has a side effect, so the order of these checks matters. STRT
    // stays set until software writes it to 0.
    EXPECT_EQ(b.read(kSr, 4), kStrt) << "reading DR clears EOC";
    b.write(kSr, 0, 4);
    EXPECT_EQ(b.read(kSr, 4), 0u);

    // Get_Adc through the proxies: the wait jumps to the end of conversion.
    volts = 2.5;
    t0 = b.now();
    ADC1->CR2 |= 1u << 22;
    int polls = 0;
    while (!(ADC1->SR & (1u << 1))) ++polls;
    EXPECT_EQ(ADC1->DR, 3103u);  // 2.5 / 3.3 * 4096 = 3103.03
    EXPECT_LE(polls, 3);
    // 252 * 6 = 1512 ticks, or 21 us, plus an allowance for the register accesses around the wait.
    EXPECT_LE(b.now() - t0, 252 * kAdcClock + 4 * Board::kAccessCost);
}

TEST_F(SimMcuAdc, ResultIsRoundedAndClamped) {
    struct Case {
        std::optional<double> volts;  // nothing connected when empty
        uint32_t code;
    };
    // The top is clamped, as 3.3 V would scale to 4096, one more than 12 bits hold. Rounding is to
    // nearest: 0.0004 V gives 0.497 and so 0, 0.0005 V gives 0.62 and so 1.
    const Case cases[] = {
        {std::nullopt, 0}, {0.0, 0},    {-0.5, 0},
        {1.65, 2048},      {3.3, 4095}, {5.0, 4095},
        {0.0004, 0},       {0.0005, 1}, {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.volts ? *c.volts : -99.0);
        // A new board for each case keeps an input connected by an earlier one from reaching this
        // one.
        Board b2;
        clock_72mhz(b2);
        adc_ready(b2);
        if (c.volts) b2.adc1().set_input(4, [v = *c.volts] { return v; });
        b2.write(kSqr3, 4, 4);
        b2.write(kCr2, kSoftwareTrigger | 1, 4);
        b2.write(kCr2, kSoftwareTrigger | 1 | (1u << 22), 4);
        // SMPR2 is not written here. With the fixture's 239.5-cycle sampling a conversion would
        // take 21 us and outlast this wait.
        b2.run_until(b2.now() + us(10));
        EXPECT_EQ(b2.read(kSr, 4) & kEoc, kEoc);
        EXPECT_EQ(b2.read(kDr, 4), c.code);
    }
}

TEST_F(SimMcuAdc, NoConversionWithoutTheSoftwareTrigger) {
    b.adc1().set_input(4, [] { return 3.0; });
    struct Case {
        const char* name;
        uint32_t cr2;
    };
    const Case cases[] = {
        {"external trigger off", (7u << 17) | 1 | (1u << 22)},
        {"another trigger source", (1u << 20) | (3u << 17) | 1 | (1u << 22)},
        {"ADC off", kSoftwareTrigger | (1u << 22)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        b.write(kCr2, c.cr2, 4);
        b.run_until(b.now() + ms(1));
        EXPECT_EQ(b.read(kSr, 4), 0u);
        // Turns the converter back on with the right trigger and SWSTART low, so the next case
        // differs from a working setup only in its own CR2 value.
        b.write(kCr2, kSoftwareTrigger | 1, 4);
    }
    // Left alignment moves the 12 bits to the top of DR.
    b.write(kCr2, kSoftwareTrigger | 1 | (1u << 11) | (1u << 22), 4);
    b.run_until(b.now() + ms(1));
    // 3.0 / 3.3 * 4096 = 3723.6, rounded to 3724 before the shift.
    EXPECT_EQ(b.read(kDr, 4), 3724u << 4);
}

}  // namespace
