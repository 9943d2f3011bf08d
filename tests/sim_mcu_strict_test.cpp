// What the board model refuses because the chip would not do it: clocks beyond their limits,
// accesses the bus or the register does not take, and busy-waits on a bit that can never
// change; plus the core registers a fault handler or a debugger reads.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/sim_mcu_helpers.h"

using namespace vardo::sim;
using namespace vardo::sim::testing;

namespace {

// The message of the SimFault `f` throws, or "" when it does not throw one.
std::string fault_of(const std::function<void()>& f) {
    // Only a SimFault is turned into text; another exception type passes through and fails the
    // test. Callers take "" to mean that no fault was raised, so steps that should be refused must
    // end in a non-empty message.
    try {
        f();
    } catch (const SimFault& e) {
        return e.what();
    }
    return "";
}

// HSE on and ready, the PLL set up from it at `mul` with `cfgr_extra`, locked.
void pll_from_hse(Board& b, uint32_t mul, uint32_t cfgr_extra) {
    // The order follows the chip: the crystal gets 2 ms to start, source and multiplier are set
    // while the PLL is still off, and the lock gets 1 ms. SW stays 0, so the core is not yet
    // running from the PLL when this returns; callers switch over themselves.
    set_bits(b, kRccCr, 1u << 16);
    b.run_until(b.now() + ms(2));
    // PLLMUL holds the multiplier minus 2, so x9 is stored as 7 and gives 8 * 9 = 72 MHz. This is
    // a plain write of the whole register, so every other CFGR field that a case needs must come
    // in through cfgr_extra.
    b.write(kRccCfgr, ((mul - 2) << 18) | (1u << 16) | cfgr_extra, 4);
    set_bits(b, kRccCr, 1u << 24);
    b.run_until(b.now() + ms(1));
}

// Each case breaks one limit on a board of its own, and the fault text must name the rule as well
// as the offending values. The steps before the last one have to be legal, or an earlier fault
// with other wording would be caught instead.
TEST(SimMcuRules, ClockTreeBeyondTheChipsLimitsIsRefusedNamingRuleAndValues) {
    struct Case {
        const char* name;
        std::function<void(Board&)> steps;
        std::vector<std::string> message;  // every part must appear
    };
    // PPRE1 code 4 divides HCLK by 2, giving 36 MHz from 72. ADCPRE code 2 divides APB2 by 6,
    // giving 12 MHz, which is below the ADC's 14 MHz limit.
    const uint32_t apb1_div2 = 4u << 8, adc_div6 = 2u << 14;
    const Case cases[] = {
        {"PLL x16 from the 8 MHz crystal",
         [](Board& b) { pll_from_hse(b, 16, 4u << 8); },
         {"PLL output 128 MHz", "72 MHz", "RCC_CFGR", "PLLMUL x16"}},
        {"APB1 undivided at 72 MHz",
         [](Board& b) {
             // With no extra CFGR bits PPRE1 stays at /1. The wait states are set before the
             // switch so that the APB1 limit is the only rule left to break.
             pll_from_hse(b, 9, 0);
             b.write(FLASH_R_BASE, 0x32, 4);
             set_bits(b, kRccCfgr, 2);
         },
         {"PCLK1 (APB1) 72 MHz", "36 MHz", "RCC_CFGR", "PPRE1 /1"}},
        {"72 MHz with no flash wait state",
         [=](Board& b) {
             // APB1 is divided correctly here, and FLASH_ACR is left at its reset latency of 0, so
             // the switch to the PLL is what must be refused.
             pll_from_hse(b, 9, apb1_div2);
             set_bits(b, kRccCfgr, 2);
         },
         {"72 MHz system clock needs 2 flash wait state", "LATENCY is 0"}},
        {"56 MHz with one wait state",
         [=](Board& b) {
             // 8 MHz * 7 = 56 MHz, which is above the 48 MHz that one wait state covers. The 1 in
             // the low bits of 0x31 is that single wait state.
             pll_from_hse(b, 7, apb1_div2);
             b.write(FLASH_R_BASE, 0x31, 4);
             set_bits(b, kRccCfgr, 2);
         },
         {"56 MHz system clock needs 2", "LATENCY is 1"}},
        {"wait states taken away at 72 MHz",
         [=](Board& b) {
             clock_72mhz(b);
             // Writing 0x10 keeps the prefetch bit and drops LATENCY to 0 while the core already
             // runs at 72 MHz. The rule therefore has to be checked on FLASH_ACR writes too, not
             // just on clock switches.
             b.write(FLASH_R_BASE, 0x10, 4);
         },
         {"72 MHz system clock needs 2", "FLASH_ACR"}},
        {"a reserved latency",
         [](Board& b) { b.write(FLASH_R_BASE, 0x33, 4); },
         {"LATENCY 3", "reserved"}},
        {"ADC switched on at 36 MHz",
         [](Board& b) {
             // clock_72mhz leaves ADCPRE at 0, which is /2, so the ADC would get 36 MHz. Turning
             // on its bus clock is accepted; the refusal is expected once ADON is written.
             clock_72mhz(b);
             set_bits(b, kApb2enr, 1u << 9);
             b.write(ADC1_BASE + 0x08, 1, 4);
         },
         {"ADC clock 36 MHz", "14 MHz", "ADCPRE /2"}},
        {"ADC prescaler lowered while it runs",
         [=](Board& b) {
             clock_72mhz(b);
             set_bits(b, kRccCfgr, adc_div6);
             set_bits(b, kApb2enr, 1u << 9);
             b.write(ADC1_BASE + 0x08, 1, 4);
             // The ADC was switched on legally at 12 MHz. Clearing both ADCPRE bits returns the
             // divider to /2 and its clock to 36 MHz, so a CFGR write must be checked against
             // peripherals that are already running.
             b.write(kRccCfgr, b.read(kRccCfgr, 4) & ~(3u << 14), 4);
         },
         {"ADC clock 36 MHz", "ADC1 on"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board b;
        std::string m = fault_of([&] { c.steps(b); });
        // A fatal assertion leaves the whole test, so later cases do not run after a case that
        // raises no fault. SCOPED_TRACE puts the name of the current case into the failure output.
        ASSERT_NE(m, "") << "the chip would not run this";
        for (const auto& part : c.message) EXPECT_NE(m.find(part), std::string::npos) << m;
    }
}

// The counterpart of the refusals above: a set-up within the limits must pass without a fault, so
// a model that has become too strict shows up here.
TEST(SimMcuRules, TheFirmwaresOwnClockTreeIsWithinTheLimits) {
    Board b;
    clock_72mhz(b);
    set_bits(b, kRccCfgr, 2u << 14);
    set_bits(b, kApb2enr, 1u << 9);
    EXPECT_EQ(fault_of([&] { b.write(ADC1_BASE + 0x08, 1, 4); }), "");
    EXPECT_EQ(b.rcc().clocks().adcclk, 12'000'000u);
    // APB1 itself runs at 36 MHz, but timers on a divided APB bus are clocked at twice the bus
    // rate, hence 72 MHz again.
    EXPECT_EQ(b.rcc().clocks().timclk1, 72'000'000u);
}

TEST(SimMcuRules, AccessesTheBusOrTheRegisterDoesNotTakeAreRefused) {
    struct Case {
        const char* name;
        uint32_t addr;
        unsigned size;
        bool write;
        std::string message;
    };
    // The cases cover access width, alignment, reserved offsets, read-only registers and addresses
    // that no model claims. The bit-band entry uses the alias rule, byte offset * 32 for bit 0, to
    // show that an alias is checked like the register behind it.
    const Case cases[] = {
        {"half-word to BSRR's upper half", GPIOB_BASE + 0x12, 2, true, "words only"},
        {"byte read of a GPIO input register", GPIOA_BASE + 0x08, 1, false, "words only"},
        {"half-word to AFIO", AFIO_BASE + 0x04, 2, true, "words only"},
        {"half-word to EXTI", EXTI_BASE + 0x14, 2, true, "words only"},
        {"half-word to ADC", ADC1_BASE + 0x34, 2, true, "words only"},
        {"byte to a timer", TIM2_BASE + 0x24, 1, false, "half-words or words"},
        {"byte to a USART", USART1_BASE + 0x04, 1, true, "half-words or words"},
        {"unaligned word", TIM2_BASE + 0x26, 4, false, "unaligned"},
        {"GPIO reserved offset", GPIOB_BASE + 0x1C, 4, false, "GPIOB + 0x01C): a reserved offset"},
        {"AFIO reserved offset", AFIO_BASE + 0x18, 4, true, "AFIO + 0x018): a reserved offset"},
        {"no repetition counter on TIM2", TIM2_BASE + 0x30, 4, true, "reserved"},
        {"no break register on TIM4", TIM4_BASE + 0x44, 4, false, "reserved"},
        {"RCC beyond CSR", RCC_BASE + 0x28, 4, false, "RCC + 0x028"},
        {"flash reserved", FLASH_R_BASE + 0x18, 4, false, "reserved"},
        {"input register written", GPIOA_BASE + 0x08, 4, true, "GPIOA_IDR (0x40010808)"},
        {"ADC data register written", ADC1_BASE + 0x4C, 4, true, "ADC1_DR"},
        {"SysTick calibration written", SysTick_BASE + 0x0C, 4, true, "read-only"},
        {"option bytes register written", FLASH_R_BASE + 0x1C, 4, true, "read-only"},
        {"bit-band into a reserved offset", 0x42000000u + ((GPIOB_BASE + 0x1C - PERIPH_BASE) << 5),
         4, false, "reserved"},
        {"I2C1, which no model claims", 0x40005400, 4, false, "0x40005400 (I2C1 + 0x000)"},
        {"the MPU", 0xE000ED94, 4, false, "MPU + 0x004"},
        {"interrupt active bits written", NVIC_BASE + 0x200, 4, true, "read-only"},
        {"CPUID written", SCB_BASE, 4, true, "read-only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board b;
        // 0xFFFD sets every APB2 enable bit except reserved bit 1, and the 0x7 below turns on TIM2
        // to TIM4. With the clocks running, a refusal comes from the access itself and not from a
        // gated peripheral.
        set_bits(b, kApb2enr, 0xFFFD);
        set_bits(b, kApb1enr, 0x7);
        std::string m = fault_of([&] {
            if (c.write) {
                // The value written is always 0, so what is refused is the address, width or
                // direction, not the data.
                b.write(c.addr, 0, c.size);
            } else {
                b.read(c.addr, c.size);
            }
        });
        // Searching an empty message finds nothing, so a case that raises no fault at all fails
        // here as well.
        EXPECT_NE(m.find(c.message), std::string::npos) << "got: " << m;
    }
}

// Covers narrow accesses that are accepted: half-words to a 16-bit timer register through the APB
// bridge, then a single byte to RCC, which sits on AHB.
TEST(SimMcuRules, HalfWordsReachHalfWordBlocksAsTheBridgeDoesThem) {
    Board b;
    set_bits(b, kApb1enr, 1u << 1);
    b.write(TIM3_BASE + 0x40, 3600, 2);  // CCR4
    EXPECT_EQ(b.read(TIM3_BASE + 0x40, 4), 3600u);
    EXPECT_EQ(b.read(TIM3_BASE + 0x40, 2), 3600u);
    // The upper half of a 16-bit register: the bridge writes the half-word to both halves.
    b.write(TIM3_BASE + 0x2C + 2, 7199, 2);
    // The half-word was written to ARR's address plus 2 and still lands in ARR, because the bridge
    // repeats it on both halves of the bus. Reading the upper half gives 0, as the register has
    // only 16 bits.
    EXPECT_EQ(b.read(TIM3_BASE + 0x2C, 4), 7199u);
    EXPECT_EQ(b.read(TIM3_BASE + 0x2C + 2, 2), 0u);
    // RCC (on AHB) takes bytes, each on its own lane.
    b.write(RCC_BASE + 0x1C + 1, 0x40, 1);  // APB1ENR bit 14
    // 0x40 in byte 1 is bit 6 + 8 = 14. Bit 1, set at the start for TIM3, must survive, which
    // shows that the other byte lanes were left alone.
    EXPECT_EQ(b.read(RCC_BASE + 0x1C, 4), (1u << 14) | (1u << 1));
}

TEST(SimMcuRules, BitBandWordAccessChangesOnlyItsBit) {
    Board b;
    set_bits(b, kApb2enr, 1u << 3);
    const uint32_t odr = GPIOB_BASE + 0x0C;
    // An alias word is at 0x42000000 + byte offset * 32 + bit * 4. For GPIOB's ODR the offset is
    // 0x10C0C, so bit 9 is at 0x42000000 + 0x218180 + 0x24 = 0x422181A4.
    const uint32_t alias9 = 0x42000000u + ((odr - PERIPH_BASE) << 5) + (9u << 2);
    b.write(odr, 0x1000, 4);
    b.write(alias9, 1, 4);
    // 0x1000 with bit 9 (0x200) added is 0x1200, so bit 12 was kept. Reading the alias gives the
    // bit as 0 or 1, not its mask.
    EXPECT_EQ(b.read(odr, 4), 0x1200u);
    EXPECT_EQ(b.read(alias9, 4), 1u);
    // A half-word alias access is a half-word access to the port: GPIO takes words only.
    EXPECT_NE(fault_of([&] { b.write(alias9, 0, 2); }).find("words only"), std::string::npos);
    EXPECT_NE(fault_of([&] { b.read(alias9, 2); }).find("words only"), std::string::npos);
    // A timer takes it: the half-word holding the bit is read, changed and written.
    set_bits(b, kApb1enr, 1u << 1);
    const uint32_t ccr4 = TIM3_BASE + 0x40;
    const uint32_t alias3 = 0x42000000u + ((ccr4 - PERIPH_BASE) << 5) + (3u << 2);
    b.write(ccr4, 0x1001, 4);
    b.write(alias3, 1, 2);
    // 0x1001 with bit 3 added is 0x1009; bits 0 and 12 come through the read-change-write
    // unharmed.
    EXPECT_EQ(b.read(ccr4, 4), 0x1009u);
    EXPECT_EQ(b.read(alias3, 2), 1u);
}

// A busy-wait that can never end ends the run with what it waits for and why it cannot come.
TEST(SimMcuRules, HangsAreNamed) {
    // setup brings the board into the state that cannot progress, and the loop below then polls
    // addr until the masked value equals until. For most cases that is the mask itself; the
    // calibration case waits for a bit to clear, so its until is 0.
    struct Case {
        const char* name;
        std::function<void(Board&)> setup;
        uint32_t addr, mask, until;  // while ((reg & mask) != until)
        std::vector<std::string> message;
    };
    const Case cases[] = {
        {"crystal that never starts",
         [](Board& b) {
             // The crystal must be marked as failing before HSEON is written, so that HSERDY is
             // never scheduled to rise.
             b.rcc().set_hse_fails(true);
             set_bits(b, kRccCr, 1u << 16);
         },
         kRccCr,
         1u << 17,
         1u << 17,
         {"RCC_CR (0x40021000)", "HSERDY (bit 17) never sets", "crystal does not start"}},
        {"crystal never switched on",
         [](Board&) {},
         kRccCr,
         1u << 17,
         1u << 17,
         {"HSERDY (bit 17) stays 0: HSEON (bit 16) is off"}},
        {"PLL never switched on",
         [](Board&) {},
         kRccCr,
         1u << 25,
         1u << 25,
         {"PLLRDY (bit 25) stays 0: PLLON (bit 24) is off"}},
        {"switch to a PLL that never locks",
         [](Board& b) {
             b.rcc().set_hse_fails(true);
             // SW asks for the PLL before it is ready. The write is accepted, and the wait is on
             // SWS in bits 3:2, where 0x8 would mean that the PLL drives the system clock. Without
             // a crystal the PLL has no input and SWS stays put.
             b.write(kRccCfgr, (7u << 18) | (1u << 16) | (4u << 8) | 2, 4);
             set_bits(b, kRccCr, (1u << 16) | (1u << 24));
         },
         kRccCfgr,
         0xC,
         0x8,
         {"RCC_CFGR", "SW asks for PLL", "never becomes ready"}},
        {"calibration started together with ADON",
         [](Board& b) {
             clock_72mhz(b);
             set_bits(b, kRccCfgr, 2u << 14);
             set_bits(b, kApb2enr, 1u << 9);
             // ADON and CAL go out in one write while ADON is still 0. Calibration needs an ADC
             // that is already on, so CAL stays set in the model and the wait for it to clear has
             // no end.
             b.write(ADC1_BASE + 0x08, 1 | (1u << 2), 4);
         },
         ADC1_BASE + 0x08,
         1u << 2,
         0,
         {"ADC1_CR2", "CAL (bit 2) never clears", "ADON was 0"}},
        {"conversion never started",
         [](Board& b) {
             clock_72mhz(b);
             set_bits(b, kRccCfgr, 2u << 14);
             set_bits(b, kApb2enr, 1u << 9);
             b.write(ADC1_BASE + 0x08, 1, 4);
             b.write(ADC1_BASE + 0x08, 1 | (1u << 22), 4);  // SWSTART without EXTTRIG
         },
         ADC1_BASE + 0x00,
         1u << 1,
         1u << 1,
         {"ADC1_SR", "EOC (bit 1) never sets", "EXTTRIG"}},
        {"USART polled with its clock off",
         [](Board&) {},
         USART1_BASE,
         1u << 6,
         0x1u << 6,
         {"USART1_SR", "RCC_APB2ENR bit 14 is 0"}},
        {"timer held in reset",
         [](Board& b) {
             // The bus clock is on, so the reset bit is the only thing that holds the timer. The
             // message must tell this apart from a clock that is off.
             set_bits(b, kApb1enr, 1u << 2);
             set_bits(b, kApb1rstr, 1u << 2);
         },
         TIM4_BASE + 0x10,
         1,
         1,
         {"TIM4_SR", "held in reset", "RCC_APB1RSTR bit 2"}},
        {"SysTick never started",
         [](Board&) {},
         SysTick_BASE,
         1u << 16,
         1u << 16,
         {"SysTick_CTRL", "counter is off"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board b;
        c.setup(b);
        // Taken after setup because clock_72mhz moves time by 3 ms, which must not count towards
        // the hang time.
        const Ticks t0 = b.now();
        std::string m;
        try {
            // cpu_read charges time for each access, whereas read() is free. Polling with read()
            // would leave virtual time standing still and the hang time would not be reached.
            while ((b.cpu_read(c.addr, 4) & c.mask) != c.until) {
            }
        } catch (const HangFault& e) {
            // Only a HangFault counts as the expected end. If setup or the poll fails in another
            // way, the exception escapes and fails the test.
            m = e.what();
        }
        ASSERT_NE(m, "") << "the wait ended";
        for (const auto& part : c.message) EXPECT_NE(m.find(part), std::string::npos) << m;
        EXPECT_NE(m.find("hang: "), std::string::npos);
        // The two bounds pin down when the fault comes: not before a full kHangTime of waiting,
        // and less than 10 ms after it.
        EXPECT_GE(b.now() - t0, Board::kHangTime);
        EXPECT_LT(b.now() - t0, Board::kHangTime + ms(10)) << "ends soon after the hang time";
    }
}

// Code that merely reads a register a few times is not moved in time.
TEST(SimMcuRules, AFewReadsOfAnUnchangingRegisterTakeOnlyTheirOwnTime) {
    Board b;
    // The event at 5 ms gives time something to jump to. If ten reads were already taken for a
    // busy-wait, now() would move well past ten access costs and the check below would fail.
    b.events().schedule(
        ms(5), [] {}, Owner::World);
    const Ticks t0 = b.now();
    for (int i = 0; i < 10; ++i) b.cpu_read(kRccCr, 4);  // HSE off: HSERDY cannot come
    EXPECT_EQ(b.now() - t0, 10 * Board::kAccessCost);
}

// Waits that end, however long, are not hangs.
TEST(SimMcuRules, LongWaitsThatEndAreNotHangs) {
    Board b;
    // LOAD is a 24-bit field with a maximum of 16,777,215, so 16,200,000 counts fit and last 1.8 s
    // at 9 MHz. The VAL write makes the counter start from LOAD.
    clock_72mhz(b);
    // SysTick at 9 MHz, 1.8 s.
    b.cpu_write(SysTick_BASE + 0x04, 16'200'000, 4);
    b.cpu_write(SysTick_BASE + 0x08, 0, 4);
    b.cpu_write(SysTick_BASE + 0x00, 1, 4);
    const Ticks t0 = b.now();
    uint32_t ctrl;
    do {
        ctrl = b.cpu_read(SysTick_BASE, 4);
    } while ((ctrl & 1) && !(ctrl & (1u << 16)));
    EXPECT_GE(b.now() - t0, ms(1800));

    // A register that an event changes while the model reads it unchanged: the event comes.
    b.events().schedule(
        b.now() + ms(500), [&b] { b.write(kApb2enr, 1u << 14, 4); }, Owner::World);
    // USART1's clock is off at first, so its status reads as 0, just as in the hang case above.
    // Here the queued event turns the clock on after 500 ms and bit 6 then reads 1, so the wait
    // ends at 1.8 + 0.5 = 2.3 s.
    while (!(b.cpu_read(USART1_BASE, 4) & (1u << 6))) {
    }
    EXPECT_GE(b.now() - t0, ms(2300));
}

TEST(SimMcuRules, FaultAndStateRegistersOfTheCoreAreModelled) {
    Board b;
    EXPECT_EQ(b.read(SCB_BASE + 0x28, 4), 0u) << "CFSR: no fault happened";
    EXPECT_EQ(b.read(SCB_BASE + 0x2C, 4), 0u) << "HFSR";
    b.write(SCB_BASE + 0x28, 0xFFFFFFFF, 4);  // write-1-to-clear: nothing to clear
    b.write(SCB_BASE + 0x24, 0x70000, 4);
    EXPECT_EQ(b.read(SCB_BASE + 0x24, 4), 0x70000u) << "SHCSR fault enables";
    EXPECT_EQ(b.read(SCB_BASE + 0x04, 4), 0u) << "ICSR: thread mode, nothing pending";
    // Bit 28 of ICSR would pend PendSV. The model refuses the write instead of entering a handler
    // that does not return.
    EXPECT_NE(fault_of([&] { b.write(SCB_BASE + 0x04, 1u << 28, 4); }), "")
        << "PendSV's handler is an endless loop";

    // Inside a handler ICSR names it, and what waits behind it.
    b.write(NVIC_BASE, (1u << 23) | (1u << 28), 4);  // ISER0
    // Each IRQ has one priority byte, and a lower number is more urgent. IRQ 28 keeps priority 0,
    // so IRQ 23 cannot preempt it and is still pending when the handler reads ICSR.
    b.write(NVIC_BASE + 0x300 + 23, 0x10, 1);        // IRQ 23 less urgent than 28
    uint32_t icsr = 0;
    // Handlers are registered by exception number, which is the IRQ number plus 16. ICSR has to be
    // sampled inside the handler, as VECTACTIVE is 0 again in thread mode.
    b.set_handler(16 + 28, [&] {
        b.nvic().set_pending(23);
        icsr = b.read(SCB_BASE + 0x04, 4);
    });
    // IRQ 23 becomes runnable once the handler of 28 returns, so it needs a handler too, even an
    // empty one.
    b.set_handler(16 + 23, [] {});
    b.nvic().set_pending(28);
    b.dispatch();
    // VECTACTIVE in bits 8:0 reads 44 for IRQ 28, and VECTPENDING from bit 12 upwards reads 39 for
    // IRQ 23.
    EXPECT_EQ(icsr & 0x1FF, 16u + 28) << "VECTACTIVE";
    EXPECT_EQ((icsr >> 12) & 0x1FF, 16u + 23) << "VECTPENDING";
    EXPECT_TRUE(icsr & (1u << 22)) << "ISRPENDING";
}

// A level source still asserted pends its interrupt again when software clears it.
TEST(SimMcuRules, ClearingAnInterruptWhoseSourceIsAssertedPendsItAgain) {
    Board b;
    b.set_irq_line(28, true);
    EXPECT_TRUE(b.nvic().pending(28));
    b.write(NVIC_BASE + 0x180, 1u << 28, 4);  // ICPR0
    EXPECT_TRUE(b.nvic().pending(28));
    // Once the source has let go, the same ICPR0 write takes effect and the interrupt stays
    // cleared.
    b.set_irq_line(28, false);
    b.write(NVIC_BASE + 0x180, 1u << 28, 4);
    EXPECT_FALSE(b.nvic().pending(28));
}

}  // namespace

namespace {

constexpr uint32_t kMapr = AFIO_BASE + 0x04;
constexpr uint32_t kJtagOff = 2u << 24;  // SWJ_CFG: serial wire only; PA15, PB3, PB4 free

// A timer counting in encoder mode with its inputs on whatever pins the remap gives it.
void encoder_on(Board& b, uint32_t tim_base) {
    // The timer's bus clock must already be on. ARR at 0xFFFF leaves the full range, so a few
    // counts cannot wrap, and CEN comes last so that counting starts with the mode and inputs in
    // place.
    b.write(tim_base + 0x2C, 0xFFFF, 4);  // ARR
    b.write(tim_base + 0x18, 0x0101, 4);  // CC1S, CC2S = inputs
    b.write(tim_base + 0x08, 3, 4);       // encoder mode 3
    b.write(tim_base + 0x00, 1, 4);       // CEN
}

// Two full quadrature periods on a pin pair (8 counts forward).
void turn(Board& b, PinId a, PinId c) {
    // Pin a leads pin c and one pin changes per step. Encoder mode 3 counts every edge of both
    // inputs, so a period gives 4 counts and two periods give 8. Both pins end low, ready for
    // another call.
    for (int i = 0; i < 2; ++i) {
        for (auto [la, lc] :
             {std::pair{true, false}, {true, true}, {false, true}, {false, false}}) {
            b.pins().drive(a, Source::World, Strength::Device, la);
            b.pins().drive(c, Source::World, Strength::Device, lc);
        }
    }
}

// Every mapping is tried in both orders, remap before start and remap while running, since the
// timer must look up its pins again when AFIO_MAPR changes.
TEST(SimMcuRemap, TimerChannelsFollowTheAfioRemap) {
    struct Case {
        const char* name;
        uint32_t tim_base, apb1_bit, mapr;
        PinId ch1, ch2;
    };
    const Case cases[] = {
        {"TIM2 as reset", TIM2_BASE, 0, 0, {PA, 0}, {PA, 1}},
        {"TIM2 partial remap 1", TIM2_BASE, 0, 1u << 8, {PA, 15}, {PB, 3}},
        {"TIM2 full remap", TIM2_BASE, 0, 3u << 8, {PA, 15}, {PB, 3}},
        {"TIM3 partial remap", TIM3_BASE, 1, 2u << 10, {PB, 4}, {PB, 5}},
        {"TIM4 as reset", TIM4_BASE, 2, 0, {PB, 6}, {PB, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board b;
        set_bits(b, kApb2enr, 0x3D);  // AFIO, ports A..D
        set_bits(b, kApb1enr, 1u << c.apb1_bit);
        // The debug port holds PA15, PB3 and PB4 after reset. A plain write replaces SWJ_CFG as
        // well, so kJtagOff must go along with every remap value that uses those pins.
        b.write(kMapr, c.mapr | kJtagOff, 4);
        encoder_on(b, c.tim_base);
        turn(b, c.ch1, c.ch2);
        EXPECT_EQ(b.read(c.tim_base + 0x24, 4), 8u) << "counts on its remapped pins";
        Board b2;
        set_bits(b2, kApb2enr, 0x3D);
        set_bits(b2, kApb1enr, 1u << c.apb1_bit);
        encoder_on(b2, c.tim_base);
        b2.write(kMapr, c.mapr | kJtagOff, 4);
        turn(b2, c.ch1, c.ch2);
        EXPECT_EQ(b2.read(c.tim_base + 0x24, 4), 8u) << "remapped while it runs";
    }
}

TEST(SimMcuRemap, RemappedTimerNoLongerCountsOnItsOldPins) {
    Board b;
    set_bits(b, kApb2enr, 0x0D);
    set_bits(b, kApb1enr, 1u);
    b.write(kMapr, (1u << 8) | kJtagOff, 4);  // TIM2 CH1/CH2 to PA15/PB3
    encoder_on(b, TIM2_BASE);
    // The old pins get the same edges that give 8 counts in the test above, so a count of 0 means
    // that they are disconnected.
    turn(b, {PA, 0}, {PA, 1});
    EXPECT_EQ(b.read(TIM2_BASE + 0x24, 4), 0u);
}

TEST(SimMcuRemap, UsartTransmitsOnItsRemappedPin) {
    Board b;
    clock_72mhz(b);
    set_bits(b, kApb2enr, (1u << 14) | 0x0D);
    b.write(kMapr, 1u << 2, 4);                 // USART1 TX/RX to PB6/PB7
    // Each pin has four bits in CRL: the B in position 6 makes PB6 an alternate-function push-pull
    // output, and the 8 in position 7 makes PB7 an input with a pull resistor.
    b.write(GPIOB_BASE + 0x00, 0x8B444444, 4);  // PB6 AF push-pull, PB7 input
    // The divisor 0x232 is 562, so 72 MHz / 562 is about 128 kbaud. The next write sets UE, TE and
    // RE; nothing is sent, as the idle level alone shows which pin the transmitter drives.
    b.write(USART1_BASE + 0x08, 0x232, 4);
    b.write(USART1_BASE + 0x0C, 0x200C, 4);
    EXPECT_TRUE(b.pins().level({PB, 6})) << "an enabled transmitter idles high";
    EXPECT_FALSE(b.pins().level({PA, 9}));
}

TEST(SimMcuRemap, UnusedRemapCodesAreRefused) {
    Board b;
    set_bits(b, kApb2enr, 1);
    // TIM3_REMAP uses codes 0, 2 and 3, so 1 in bits 11:10 is refused. USART3_REMAP uses 0, 1 and
    // 3, so 2 in bits 5:4 is refused below.
    EXPECT_NE(fault_of([&] { b.write(kMapr, 1u << 10, 4); }).find("TIM3_REMAP"), std::string::npos);
    EXPECT_NE(fault_of([&] { b.write(kMapr, 2u << 4, 4); }).find("USART3_REMAP"),
              std::string::npos);
}

// A peripheral that runs on a pin whose mode cannot serve it is reported.
TEST(SimMcuRemap, PinModeMismatchIsReported) {
    struct Case {
        const char* name;
        std::function<void(Board&)> steps;
        std::vector<std::string> message;  // "" message: no fault
    };
    const Case cases[] = {
        {"PWM output on a pin left as input",
         [](Board& b) {
             // PB1 is still a floating input from reset. Mode, output enable and counter enable
             // are all set, so the channel really is driving a pin that cannot carry its output.
             b.write(TIM3_BASE + 0x1C, 0x6800, 4);  // CH4 PWM mode 1
             b.write(TIM3_BASE + 0x20, 1u << 12, 4);
             b.write(TIM3_BASE + 0x00, 1, 4);
         },
         {"TIM3 channel 4 (output, CCER CC4E) is on PB1", "PB1 is a floating input", "GPIOB_CRL"}},
        {"PWM output on its pin",
         [](Board& b) {
             b.write(GPIOB_BASE, 0x444444BB, 4);
             b.write(TIM3_BASE + 0x1C, 0x6800, 4);
             b.write(TIM3_BASE + 0x20, 1u << 12, 4);
             b.write(TIM3_BASE + 0x00, 1, 4);
         },
         {}},
        {"PWM remapped away from its configured pins",
         [](Board& b) {
             b.write(GPIOB_BASE, 0x444444BB, 4);
             b.write(TIM3_BASE + 0x1C, 0x6800, 4);
             b.write(TIM3_BASE + 0x20, 1u << 12, 4);
             b.write(TIM3_BASE + 0x00, 1, 4);
             // Code 3 moves TIM3 to PC6 to PC9, so channel 4 leaves the configured PB1 for PC9,
             // which is still a floating input.
             b.write(kMapr, 3u << 10, 4);
             b.run_until(b.now() + us(20));
         },
         {"TIM3 channel 4", "PC9", "AFIO_MAPR = 0x00000C00"}},
        {"encoder remapped onto the JTAG pins",
         [](Board& b) {
             // kJtagOff is left out on purpose: SWJ_CFG stays 0, the full debug port remains
             // active and PA15 is still JTDI.
             b.write(kMapr, 1u << 8, 4);
             encoder_on(b, TIM2_BASE);
         },
         {"pin conflict: TIM2 channel 1 is on PA15", "debug port holds that pin as JTDI"}},
        {"encoder remapped to port D, which the package lacks",
         [](Board& b) {
             // TIM4's remap bit moves its channels to PD12 to PD15, pins that are not brought out
             // on this package.
             b.write(kMapr, 1u << 12, 4);
             encoder_on(b, TIM4_BASE);
         },
         {"TIM4 channel 1 is on PD12", "48-pin package does not have"}},
        {"encoder input on a pin configured as output",
         [](Board& b) {
             b.write(GPIOA_BASE, 0x44444434, 4);  // PA1 push-pull output
             encoder_on(b, TIM2_BASE);
         },
         {"TIM2 channel 2 (encoder input) is on PA1", "push-pull output"}},
        {"encoder input on an analogue pin",
         [](Board& b) {
             b.write(GPIOB_BASE, 0x04444444, 4);  // PB7 analogue
             encoder_on(b, TIM4_BASE);
         },
         {"TIM4 channel 2", "PB7 is an analogue input"}},
        {"pin reconfigured under a running encoder",
         [](Board& b) {
             encoder_on(b, TIM4_BASE);
             // The encoder starts with valid pins and PB7 becomes an output afterwards. The 20 us
             // that follow give the model time to report a mismatch that lasts.
             b.write(GPIOB_BASE, 0x24444444, 4);  // PB7 output
             b.run_until(b.now() + us(20));
         },
         {"TIM4 channel 2", "PB7 is a push-pull output"}},
        {"a pin cleared and set again in two steps is fine",
         [](Board& b) {
             encoder_on(b, TIM4_BASE);
             // Clearing the fields makes PB6 and PB7 analogue for a moment, which an encoder input
             // could not use. The next write restores them before time moves, so no fault may be
             // raised.
             b.write(GPIOB_BASE, 0x00444444, 4);
             b.write(GPIOB_BASE, 0x44444444, 4);
             b.run_until(b.now() + us(20));
         },
         {}},
        {"transmitter on an input",
         [](Board& b) { b.write(USART1_BASE + 0x0C, 0x2008, 4); },
         {"USART1 transmit line is on PA9", "PA9 is a floating input"}},
        {"ADC channel on a digital input",
         [](Board& b) {
             clock_72mhz(b);
             set_bits(b, kRccCfgr, 2u << 14);
             set_bits(b, kApb2enr, 1u << 9);
             b.write(ADC1_BASE + 0x34, 4, 4);
             b.write(ADC1_BASE + 0x08, 1, 4);
             // ADON is already set from the write before. This one picks software start (EXTSEL
             // 7), enables the trigger and sets SWSTART, so channel 4 is converted while PA4 is
             // still a floating input.
             b.write(ADC1_BASE + 0x08, 1 | (7u << 17) | (1u << 20) | (1u << 22), 4);
         },
         {"ADC1 converts channel 4 on PA4", "floating input", "analogue input"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board b;
        // Turns on AFIO, ports A to C and USART1, with TIM2 to TIM4 below, so that a fault
        // concerns the pin and not a missing clock.
        set_bits(b, kApb2enr, (1u << 14) | 0x1D);
        set_bits(b, kApb1enr, 0x7);
        std::string m = fault_of([&] { c.steps(b); });
        // Compares both ways: an expected fault must occur, and a case with an empty list must
        // finish without one. The fault text is printed on failure.
        EXPECT_EQ(m.empty(), c.message.empty()) << m;
        for (const auto& part : c.message) EXPECT_NE(m.find(part), std::string::npos) << m;
    }
}

}  // namespace
