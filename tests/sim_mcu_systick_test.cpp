// SysTick model: the down-counter and its count flag in virtual time, and busy-waits on the
// flag that jump to it.
#include <gtest/gtest.h>

#include "tests/sim_mcu_helpers.h"

using namespace vardo::sim;
using namespace vardo::sim::testing;

namespace {

constexpr uint32_t kCtrl = SysTick_BASE + 0x0, kLoad = SysTick_BASE + 0x4,
                   kVal = SysTick_BASE + 0x8, kCalib = SysTick_BASE + 0xC;
constexpr uint32_t kFlag = 1u << 16;
constexpr Ticks kCount = 8;  // one count of the 9 MHz counter (72 MHz / 8)

// Every test gets a new board already at 72 MHz, where one Tick is one HCLK cycle and the default
// SysTick clock takes 8 of them per count.
class SimMcuSysTick : public ::testing::Test {
  protected:
    void SetUp() override { clock_72mhz(b); }
    // Starts the counter as the delays do: LOAD, VAL = 0, CTRL = enable (HCLK / 8).
    Ticks start(uint32_t load, uint32_t ctrl = 1) {
        // VAL is cleared before enabling, so the first count loads LOAD and the flag comes after
        // LOAD + 1 counts. These writes cost no time, so the returned instant is exactly when the
        // counter was enabled.
        b.write(kLoad, load, 4);
        b.write(kVal, 0, 4);
        b.write(kCtrl, ctrl, 4);
        return b.now();
    }
    Board b;
};

TEST_F(SimMcuSysTick, CounterReloadsAfterZeroAndFlagsEachPassFromOneToZero) {
    Ticks t0 = start(9);
    struct Probe {
        Ticks at;  // after enabling
        uint32_t val;
        bool flag;  // CTRL read then (the read clears it)
    };
    // With LOAD = 9 a pass takes 10 counts: count 1 loads 9 and count 10 reaches 0 and sets the
    // flag. At count 45 the value is 5, and the flag is set once although zero was passed at both
    // 30 and 40. The probes must stay in time order, as each CTRL read clears the flag for the
    // next.
    const Probe probes[] = {
        {0, 0, false},           {kCount, 9, false},
        {2 * kCount, 8, false},  {10 * kCount - 1, 1, false},
        {10 * kCount, 0, true},  {10 * kCount + 1, 0, false},
        {11 * kCount, 9, false}, {20 * kCount, 0, true},
        {45 * kCount, 5, true},  {46 * kCount, 4, false},
    };
    for (const auto& p : probes) {
        SCOPED_TRACE(p.at);
        b.run_until(t0 + p.at);
        EXPECT_EQ(b.read(kVal, 4), p.val);
        EXPECT_EQ(b.read(kCtrl, 4), (p.flag ? kFlag : 0u) | 1u);
    }
}

TEST_F(SimMcuSysTick, ValWriteClearsCounterAndFlag) {
    Ticks t0 = start(9);
    b.run_until(t0 + 15 * kCount);  // flag set at 10, count now 4
    // The value written does not matter: any write to VAL sets the counter to 0 and also drops the
    // flag left from count 10.
    b.write(kVal, 1234, 4);
    EXPECT_EQ(b.read(kVal, 4), 0u);
    EXPECT_EQ(b.read(kCtrl, 4), 1u);
    b.run_until(b.now() + 10 * kCount);
    EXPECT_EQ(b.read(kCtrl, 4), kFlag | 1u) << "a full LOAD + 1 counts after the clear";
}

TEST_F(SimMcuSysTick, NewLoadTakesEffectAtTheNextReload) {
    Ticks t0 = start(9);
    b.run_until(t0 + 4 * kCount);  // counting 6
    // LOAD is only taken over when the counter reloads. The running pass still ends at count 10,
    // count 11 loads 19, and the next zero is at 11 + 19 = 30.
    b.write(kLoad, 19, 4);
    EXPECT_EQ(b.read(kVal, 4), 6u);
    b.run_until(t0 + 10 * kCount - 1);
    EXPECT_EQ(b.read(kCtrl, 4), 1u);
    b.run_until(t0 + 10 * kCount);
    EXPECT_EQ(b.read(kCtrl, 4), kFlag | 1u) << "the count in progress ends as it began";
    b.run_until(t0 + 11 * kCount);
    EXPECT_EQ(b.read(kVal, 4), 19u);
    b.run_until(t0 + 30 * kCount - 1);
    EXPECT_EQ(b.read(kCtrl, 4), 1u);
    b.run_until(t0 + 30 * kCount);
    EXPECT_EQ(b.read(kCtrl, 4), kFlag | 1u);
}

TEST_F(SimMcuSysTick, ClockSourceZeroLoadAndFixedRegisters) {
    // Bit 2 selects HCLK, so 71 + 1 = 72 counts take 72 ticks, exactly 1 us.
    Ticks t0 = start(71, 1 | 4);  // HCLK: 72 counts per microsecond
    b.run_until(t0 + us(1) - 1);
    EXPECT_EQ(b.read(kCtrl, 4), 5u);
    b.run_until(t0 + us(1));
    EXPECT_EQ(b.read(kCtrl, 4), kFlag | 5u);

    t0 = start(0);  // a zero reload never counts through 1 -> 0
    b.run_until(t0 + ms(1));
    EXPECT_EQ(b.read(kCtrl, 4), 1u);
    EXPECT_EQ(b.read(kVal, 4), 0u);

    // LOAD keeps 24 bits, so the top byte reads back as 0. The calibration value 9000 is the
    // number of 9 MHz counts in 1 ms.
    b.write(kLoad, 0xFFFFFFFF, 4);
    EXPECT_EQ(b.read(kLoad, 4), 0x00FFFFFFu);
    EXPECT_EQ(b.read(kCalib, 4) & 0xFFFFFF, 9000u);
    // Bit 1 asks for the SysTick interrupt, which the model refuses.
    EXPECT_THROW(b.write(kCtrl, 3, 4), SimFault);
}

// delay_us / delay_ms as the firmware writes them, through the register proxies.
TEST_F(SimMcuSysTick, BusyWaitJumpsToTheFlagAndStoppingDoesNotMoveTime) {
    struct Case {
        uint32_t load;
        Ticks wait;
        bool stop_by_rmw;  // CTRL &= ~1 instead of CTRL = 0
    };
    // Each wait is LOAD + 1 counts: 1,800,000 counts are 200 ms at 9 MHz, plus the one that loads
    // the counter.
    const Case cases[] = {
        {9, 10 * kCount, false},
        {18, 19 * kCount, true},
        {1'800'000, ms(200) + kCount, false},
        {9000 * 5, ms(5) + kCount, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.load);
        SysTick->LOAD = c.load;
        SysTick->VAL = 0;
        SysTick->CTRL = 0x01;
        Ticks t0 = b.now();
        uint32_t temp;
        int polls = 0;
        do {
            temp = SysTick->CTRL;
            ++polls;
        } while ((temp & 0x01) && !(temp & (1 << 16)));
        Ticks waited = b.now() - t0;
        EXPECT_GE(waited, c.wait);
        EXPECT_LE(waited, c.wait + 4 * Board::kAccessCost);
        // At most three polls even for 200 ms proves that the wait jumps to the flag instead of
        // stepping through every read.
        EXPECT_LE(polls, 3);
        Ticks t1 = b.now();
        if (c.stop_by_rmw) {
            // The read half of this statement looks like one more poll of CTRL. It must not be
            // taken for a wait, so stopping may cost three accesses at most: read, write and the
            // VAL write.
            SysTick->CTRL &= ~1u;
        } else {
            SysTick->CTRL = 0;
        }
        SysTick->VAL = 0;
        EXPECT_LE(b.now() - t1, 3 * Board::kAccessCost);
        EXPECT_EQ(b.read(kVal, 4), 0u);
    }
}

}  // namespace
