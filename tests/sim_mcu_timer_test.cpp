// TIM2/3/4 models: update flag and interrupt line at the counter's wrap, preloaded prescaler
// and compare values, PWM duty and output level, encoder mode 3.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sim_mcu_helpers.h"

using namespace vardo::sim;
using namespace vardo::sim::testing;

namespace {

// Register offsets.
constexpr uint32_t kCr1 = 0x00, kSmcr = 0x08, kDier = 0x0C, kSr = 0x10, kEgr = 0x14, kCcmr1 = 0x18,
                   kCcmr2 = 0x1C, kCcer = 0x20, kCnt = 0x24, kPsc = 0x28, kArr = 0x2C, kCcr3 = 0x3C,
                   kCcr4 = 0x40;

class SimMcuTimer : public ::testing::Test {
  protected:
    void SetUp() override {
        clock_72mhz(b);
        set_bits(b, kApb1enr, 0x7);                    // TIM2, TIM3, TIM4
        set_bits(b, kApb2enr, (1u << 2) | (1u << 3));  // ports A, B
    }
    void w(uint32_t base, uint32_t off, uint32_t v) { b.write(base + off, v, 4); }
    uint32_t r(uint32_t base, uint32_t off) { return b.read(base + off, 4); }
    // TIM3 as the motor PWM: 10 kHz, PWM mode 1 with preload on channels 3 and 4 (PB0, PB1).
    Ticks start_pwm() {
        b.write(GPIOB_BASE + 0x00, 0x444444BB, 4);
        w(TIM3_BASE, kArr, 7199);
        w(TIM3_BASE, kPsc, 0);
        w(TIM3_BASE, kCcmr2, (6u << 12) | (6u << 4) | (1u << 11) | (1u << 3));
        w(TIM3_BASE, kCcer, (1u << 12) | (1u << 8));
        w(TIM3_BASE, kCr1, 0x80);
        w(TIM3_BASE, kCr1, 0x81);
        return b.now();
    }
    // TIM4 as a wheel encoder on PB6/PB7.
    void start_encoder(uint32_t ccer = 0) {
        w(TIM4_BASE, kDier, 1 | (1u << 6));
        w(TIM4_BASE, kArr, 65535);
        w(TIM4_BASE, kCcmr1, 1 | (1u << 8) | (3u << 4));
        w(TIM4_BASE, kCcer, ccer);
        w(TIM4_BASE, kSmcr, 3);
        w(TIM4_BASE, kCr1, 1);
    }
    void phases(bool a, bool b_level) {
        b.pins().drive({PB, 6}, Source::World, Strength::Device, a);
        b.pins().drive({PB, 7}, Source::World, Strength::Device, b_level);
    }
    // Quadrature steps from (0, 0): forward is A leading B.
    void turn(int steps) {
        static const bool seq[4][2] = {{false, false}, {true, false}, {true, true}, {false, true}};
        for (int i = 0; i < (steps < 0 ? -steps : steps); ++i) {
            pos_ = (pos_ + (steps > 0 ? 1 : 3)) % 4;
            phases(seq[pos_][0], seq[pos_][1]);
        }
    }
    Board b;
    int pos_ = 0;
};

TEST_F(SimMcuTimer, WrapSetsUpdateFlagAndRaisesTheLine) {
    // The prescaler is preloaded: 71 takes effect at the first update, 100 counts from now.
    w(TIM2_BASE, kPsc, 71);
    w(TIM2_BASE, kArr, 99);
    w(TIM2_BASE, kDier, 1);
    w(TIM2_BASE, kCr1, 1);
    Ticks t0 = b.now();
    b.run_until(t0 + 99);
    EXPECT_EQ(r(TIM2_BASE, kCnt), 99u);
    EXPECT_FALSE(b.irq_line(28));
    b.run_until(t0 + 100);
    EXPECT_TRUE(b.irq_line(28));
    EXPECT_TRUE(b.nvic().pending(28));
    EXPECT_EQ(r(TIM2_BASE, kSr), 1u);
    b.run_until(t0 + 100 + us(50));
    EXPECT_EQ(r(TIM2_BASE, kCnt), 50u) << "1 MHz after the update";

    w(TIM2_BASE, kSr, 0xFFFF);  // writing 1 leaves flags alone
    EXPECT_EQ(r(TIM2_BASE, kSr), 1u);
    w(TIM2_BASE, kEgr, 1u << 2);  // CC2G: CC2IF
    w(TIM2_BASE, kSr, ~1u);
    EXPECT_EQ(r(TIM2_BASE, kSr), 1u << 2) << "only the update flag cleared";
    EXPECT_FALSE(b.irq_line(28));
    b.run_until(t0 + 100 + us(100) - 1);
    EXPECT_FALSE(b.irq_line(28));
    b.run_until(t0 + 100 + us(100));
    EXPECT_TRUE(b.irq_line(28)) << "the next wrap raises it again";

    // UG restarts the counter and sets UIF unless URS.
    w(TIM2_BASE, kSr, 0);
    w(TIM2_BASE, kCr1, 1 | (1u << 2));
    w(TIM2_BASE, kEgr, 1);
    EXPECT_EQ(r(TIM2_BASE, kCnt), 0u);
    EXPECT_EQ(r(TIM2_BASE, kSr), 0u);
}

TEST_F(SimMcuTimer, CompareValueTakesEffectAtTheNextUpdate) {
    Ticks t0 = start_pwm();
    b.run_until(t0 + 1000);
    w(TIM3_BASE, kCcr4, 3600);
    w(TIM3_BASE, kCcr3, 1800);
    EXPECT_EQ(r(TIM3_BASE, kCcr4), 3600u) << "reads the preload register";
    b.run_until(t0 + 7199);
    EXPECT_EQ(b.tim(3).active_ccr(4), 0u);
    EXPECT_EQ(b.tim(3).duty(4), 0.0);
    b.run_until(t0 + 7200);
    EXPECT_EQ(b.tim(3).active_ccr(4), 3600u);
    EXPECT_DOUBLE_EQ(b.tim(3).duty(4), 0.5);
    EXPECT_DOUBLE_EQ(b.tim(3).duty(3), 0.25);

    // The pins read the output as it is at the instant.
    b.run_until(t0 + 7200 + 100);
    EXPECT_EQ(r(GPIOB_BASE, 0x08) & 3u, 3u);
    b.run_until(t0 + 7200 + 2000);
    EXPECT_EQ(r(GPIOB_BASE, 0x08) & 3u, 2u);
    b.run_until(t0 + 7200 + 4000);
    EXPECT_EQ(r(GPIOB_BASE, 0x08) & 3u, 0u);

    // Without preload a compare value applies at once.
    w(TIM3_BASE, kCcmr2, (6u << 12) | (6u << 4) | (1u << 11));
    w(TIM3_BASE, kCcr3, 7200);
    EXPECT_DOUBLE_EQ(b.tim(3).duty(3), 1.0);

    // A second of PWM leaves no queue of per-period events behind.
    b.run_until(b.now() + kTicksPerSecond);
    EXPECT_LE(b.events().size(), 1u);
    EXPECT_DOUBLE_EQ(b.tim(3).duty(4), 0.5);
}

TEST_F(SimMcuTimer, DutyFollowsCompareModeAndPolarity) {
    struct Case {
        const char* name;
        uint32_t ccr;
        uint32_t ccer;  // channel 4 bits
        double duty;
    };
    const Case cases[] = {
        {"off", 3600, 0, 0.0},
        {"zero", 0, 1u << 12, 0.0},
        {"half", 3600, 1u << 12, 0.5},
        {"controller's largest", 6900, 1u << 12, 6900.0 / 7200},
        {"compare above the period", 9000, 1u << 12, 1.0},
        {"active low", 1800, 3u << 12, 0.75},
    };
    start_pwm();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        w(TIM3_BASE, kCcer, c.ccer);
        w(TIM3_BASE, kCcr4, c.ccr);
        b.run_until(b.now() + 7200);
        EXPECT_DOUBLE_EQ(b.tim(3).duty(4), c.duty);
    }
}

TEST_F(SimMcuTimer, EncoderCountsBothEdgesOfBothPhases) {
    struct Case {
        const char* name;
        uint32_t ccer;
        int steps;
        uint32_t cnt;
        bool down;
    };
    const Case cases[] = {
        {"forward", 0, 8, 8, false},
        {"backward", 0, -6, 65530, true},
        {"there and back", 0, 0, 0, false},
        {"channel 1 inverted", 1u << 1, 8, 65528, true},
        {"channel 2 inverted", 1u << 5, 8, 65528, true},
        {"both inverted", (1u << 1) | (1u << 5), 8, 8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_encoder(c.ccer);
        w(TIM4_BASE, kCnt, 0);
        if (c.steps == 0) {
            turn(5);
            turn(-5);
        } else {
            turn(c.steps);
        }
        EXPECT_EQ(r(TIM4_BASE, kCnt), c.cnt);
        if (c.steps) {
            EXPECT_EQ(bool(r(TIM4_BASE, kCr1) & (1u << 4)), c.down) << "DIR";
        }
        w(TIM4_BASE, kSr, 0);
    }
}

TEST_F(SimMcuTimer, EncoderWrapRaisesUpdateOnceEachWay) {
    start_encoder();
    w(TIM4_BASE, kCnt, 0);
    turn(-1);
    EXPECT_EQ(r(TIM4_BASE, kCnt), 65535u);
    EXPECT_EQ(r(TIM4_BASE, kSr), 1u);
    EXPECT_TRUE(b.irq_line(30));
    w(TIM4_BASE, kSr, r(TIM4_BASE, kSr) & ~1u);
    EXPECT_FALSE(b.irq_line(30));
    turn(-3);
    EXPECT_FALSE(b.irq_line(30));
    turn(4);
    EXPECT_EQ(r(TIM4_BASE, kCnt), 0u);
    EXPECT_TRUE(b.irq_line(30)) << "65535 -> 0 going forward";

    // A stopped counter ignores the wheel; other timers' pins do not reach it.
    w(TIM4_BASE, kCr1, 0);
    turn(3);
    b.pins().drive({PA, 0}, Source::World, Strength::Device, true);
    w(TIM4_BASE, kCr1, 1);
    b.pins().drive({PA, 1}, Source::World, Strength::Device, true);
    EXPECT_EQ(r(TIM4_BASE, kCnt), 0u);
}

}  // namespace
