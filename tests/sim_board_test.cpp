// The board core: address decoding, bit-band, interrupt priority and re-entry, reset.
#include <gtest/gtest.h>

#include <vector>

#include "firmware/chip/stm32f103.h"
#include "sim/mcu/board.h"
#include "sim/mcu/peripherals.h"

using namespace vardo::sim;

namespace {

constexpr uint32_t kGpiobOdr = GPIOB_BASE + 12;
constexpr uint32_t kApb2enr = RCC_BASE + 0x18;

TEST(Board, UnclaimedAddressFailsNamingIt) {
    Board b;
    for (uint32_t addr : {0x40005000u /* I2C1: not modelled */, 0x40023000u, 0x50000000u}) {
        try {
            b.read(addr, 4);
            FAIL() << "no fault for " << std::hex << addr;
        } catch (const SimFault& e) {
            char want[16];
            std::snprintf(want, sizeof want, "0x%08X", addr);
            EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << e.what();
        }
    }
}

TEST(Board, BitBandAliasTouchesOneBitOfTheRealWord) {
    Board b;
    b.write(kApb2enr, 1u << 3, 4);  // port B clock
    b.write(kGpiobOdr, 0x00001234, 4);
    // Alias of ODR bit 9 and bit 4 of port B.
    b.write(BITBAND(kGpiobOdr, 9), 1, 4);
    b.write(BITBAND(kGpiobOdr, 4), 0, 4);
    EXPECT_EQ(b.read(kGpiobOdr, 4), (0x00001234u | (1u << 9)) & ~(1u << 4));
    EXPECT_EQ(b.read(BITBAND(kGpiobOdr, 9), 4), 1u);
    EXPECT_EQ(b.read(BITBAND(kGpiobOdr, 0), 4), 0u);
    // Writing 2 to an alias sets the bit: only bit 0 of the value counts.
    b.write(BITBAND(kGpiobOdr, 0), 2, 4);
    EXPECT_EQ(b.read(BITBAND(kGpiobOdr, 0), 4), 0u);
    b.write(BITBAND(kGpiobOdr, 0), 3, 4);
    EXPECT_EQ(b.read(BITBAND(kGpiobOdr, 0), 4), 1u);
}

TEST(Board, RegisterProxyReachesTheModelAtTheRealAddress) {
    Board b;
    RCC->APB2ENR |= 1u << 3;
    GPIOB->ODR = 0x0100;
    EXPECT_EQ(b.read(kGpiobOdr, 4), 0x0100u);
    PBout(9) = 1;
    EXPECT_EQ(GPIOB->ODR, 0x0300u);
    EXPECT_EQ(TIM3->CCR4.address(), TIM3_BASE + 0x40);
    EXPECT_EQ(NVIC->IP[23].address(), 0xE000E400u + 23);
    EXPECT_EQ(SCB->AIRCR.address(), 0xE000ED0Cu);
    EXPECT_EQ(SysTick->VAL.address(), 0xE000E018u);
    EXPECT_EQ(AFIO->EXTICR[1].address(), AFIO_BASE + 0x0C);
    EXPECT_EQ(ADC1->DR.address(), ADC1_BASE + 0x4C);
    EXPECT_GT(b.stats().writes, 0u);
}

// Priority group 2, two IRQs of equal pre-emption priority: neither interrupts the other,
// the lower sub-priority is taken first; a more urgent group pre-empts.
TEST(Board, PriorityGroupsDecidePreemption) {
    Board b;
    std::vector<std::string> log;
    b.write(SCB_BASE + 0x0C, 0x05FA0000u | (5u << 8), 4);  // PRIGROUP 5 = group 2
    b.write(NVIC_BASE + 0x300 + 23, 0x90, 1);              // 2/1
    b.write(NVIC_BASE + 0x300 + 28, 0xB0, 1);              // 2/3
    b.write(NVIC_BASE + 0x300 + 30, 0x40, 1);              // 1/0
    b.write(NVIC_BASE, (1u << 23) | (1u << 28) | (1u << 30), 4);
    b.set_handler(16 + 28, [&] {
        log.push_back("28 in");
        b.set_irq_pending(23);  // same group: waits
        b.set_irq_pending(30);  // more urgent group: pre-empts at the next access
        b.cpu_read(kApb2enr, 4);
        log.push_back("28 out");
    });
    b.set_handler(16 + 23, [&] { log.push_back("23"); });
    b.set_handler(16 + 30, [&] { log.push_back("30"); });
    b.set_irq_pending(28);
    b.dispatch();
    EXPECT_EQ(log, (std::vector<std::string>{"28 in", "30", "28 out", "23"}));
}

// A pending interrupt refused for its priority is taken as soon as a write makes it urgent
// enough, not at the end of the handler that held it off.
TEST(Board, RaisingAPendingInterruptsPriorityLetsItPreempt) {
    Board b;
    std::vector<std::string> log;
    b.write(SCB_BASE + 0x0C, 0x05FA0000u | (5u << 8), 4);  // PRIGROUP 5 = group 2
    b.write(NVIC_BASE + 0x300 + 23, 0xB0, 1);              // 2/3
    b.write(NVIC_BASE + 0x300 + 28, 0xB0, 1);              // 2/3
    b.write(NVIC_BASE, (1u << 23) | (1u << 28), 4);
    b.set_handler(16 + 28, [&] {
        log.push_back("28 in");
        b.set_irq_pending(23);  // same group: refused
        b.cpu_read(kApb2enr, 4);
        b.cpu_write(NVIC_BASE + 0x300 + 20, 0x40u << 24, 4);  // IPR5: IRQ 23 to 1/0
        log.push_back("28 out");
    });
    b.set_handler(16 + 23, [&] { log.push_back("23"); });
    b.set_irq_pending(28);
    b.dispatch();
    EXPECT_EQ(log, (std::vector<std::string>{"28 in", "23", "28 out"}));
}

TEST(Board, LevelLineStillHighReentersTheHandler) {
    Board b;
    int entries = 0;
    b.write(NVIC_BASE, 1u << 23, 4);
    b.set_handler(16 + 23, [&] {
        if (++entries == 3) b.set_irq_line(23, false);
    });
    b.set_irq_line(23, true);
    b.dispatch();
    EXPECT_EQ(entries, 3);
    EXPECT_FALSE(b.nvic().pending(23));
}

TEST(Board, NoHandlerForATakenInterruptIsAFault) {
    Board b;
    b.write(NVIC_BASE, 1u << 5, 4);
    b.set_irq_pending(5);
    EXPECT_THROW(b.dispatch(), SimFault);
}

TEST(Board, ResetRequestNeedsTheKeyAndRestartsMain) {
    Board b;
    int boots = 0;
    b.on_reset([&] { EXPECT_EQ(b.read(SCB_BASE + 0x08, 4), 0u); });
    auto main = [&]() -> int {
        ++boots;
        b.cpu_write(SCB_BASE + 0x08, 0x08000000, 4);  // VTOR, back to 0 by the reset
        b.cpu_write(SCB_BASE + 0x0C, 0x00000004, 4);  // no key: ignored
        if (boots < 3) b.cpu_write(SCB_BASE + 0x0C, 0x05FA0004, 4);
        for (;;) b.core_op(VARDO_CORE_IDLE, 0);
    };
    auto r = b.run(main, ms(10));
    EXPECT_FALSE(r.failure) << r.reason;
    EXPECT_EQ(boots, 3);
    EXPECT_EQ(b.stats().resets, 2u);
    EXPECT_GE(b.now(), ms(10));
}

TEST(Board, FaultInsideARunEndsItWithTheMessage) {
    Board b;
    auto r = b.run([&]() -> int { return static_cast<int>(b.cpu_read(0x40005400, 4)); }, ms(1));
    EXPECT_TRUE(r.failure);
    EXPECT_NE(r.reason.find("0x40005400"), std::string::npos);
}

TEST(Board, EventsRunInTimeOrder) {
    Board b;
    std::vector<int> order;
    b.events().schedule(
        us(30), [&] { order.push_back(3); }, Owner::World);
    b.events().schedule(
        us(10), [&] { order.push_back(1); }, Owner::World);
    b.events().schedule(
        us(10), [&] { order.push_back(2); }, Owner::World);
    auto cancelled = b.events().schedule(
        us(20), [&] { order.push_back(99); }, Owner::World);
    b.events().cancel(cancelled);
    b.run_until(us(40));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(b.now(), us(40));
}

// A scoped event is heard only while its handle lives: dropped, reassigned or moved on.
TEST(Board, ScopedEventEndsWithItsHandle) {
    Board b;
    std::vector<int> heard;
    auto at = [&](Ticks t, int tag) {
        return b.events().schedule_scoped(
            t, [&heard, tag] { heard.push_back(tag); }, Owner::World);
    };
    { ScheduledEvent dropped = at(us(10), 1); }
    ScheduledEvent kept = at(us(20), 2);
    ScheduledEvent replaced = at(us(30), 3);
    replaced = at(us(40), 4);  // 3 goes with the old handle
    ScheduledEvent moved = std::move(kept);
    EXPECT_TRUE(moved.pending());
    EXPECT_FALSE(kept.pending());
    b.run_until(us(50));
    EXPECT_EQ(heard, (std::vector<int>{2, 4}));
    EXPECT_FALSE(moved.pending());  // ran: nothing left to cancel
}

// A pin subscription hears changes while its handle lives, also when cancelled by the
// listener it stops.
TEST(Board, PinSubscriptionEndsWithItsHandle) {
    Pins pins;
    const PinId pin{PB, 5};
    int one = 0, all = 0, self = 0;
    PinSubscription s1 = pins.subscribe(pin, [&](PinId, bool) { ++one; });
    PinSubscription s2 = pins.subscribe_all([&](PinId, bool) { ++all; });
    PinSubscription s3;
    s3 = pins.subscribe(pin, [&](PinId, bool) {
        ++self;
        s3.cancel();
    });
    pins.drive(pin, Source::World, Strength::Device, true);
    EXPECT_TRUE(s1.pending());
    EXPECT_FALSE(s3.pending());
    { PinSubscription moved = std::move(s1); }
    s2 = {};
    pins.drive(pin, Source::World, Strength::Device, false);
    EXPECT_EQ(one, 1);
    EXPECT_EQ(all, 1);
    EXPECT_EQ(self, 1);
}

// A net's level: the strongest source decides, a low one wins among equals, a net nobody
// drives keeps its level; every change is heard once, by plain-function listeners as well.
TEST(Board, PinLevelIsTheStrongestDriveAndEachChangeIsHeardOnce) {
    struct Step {
        Source src;
        Strength s;
        bool level;
        bool expect_level;
        Strength expect_strength;
    };
    const Step steps[] = {
        {Source::BoardPull, Strength::Resistor, true, true, Strength::Resistor},
        {Source::McuPull, Strength::InternalPull, false, true, Strength::Resistor},
        {Source::Device, Strength::Device, false, false, Strength::Device},
        {Source::World, Strength::Device, true, false, Strength::Device},  // low wins
        {Source::Device, Strength::None, false, true, Strength::Device},   // let go
        {Source::McuOutput, Strength::Mcu, false, false, Strength::Mcu},
        {Source::Fault, Strength::Forced, true, true, Strength::Forced},
        {Source::Fault, Strength::None, false, false, Strength::Mcu},
        {Source::McuOutput, Strength::None, false, true, Strength::Device},
        {Source::World, Strength::None, false, true, Strength::Resistor},
        {Source::BoardPull, Strength::None, false, false, Strength::InternalPull},
        {Source::McuPull, Strength::None, false, false, Strength::None},  // keeps its level
        {Source::World, Strength::Device, true, true, Strength::Device},
        {Source::World, Strength::None, false, true, Strength::None},  // keeps its level
    };
    Pins pins;
    const PinId pin{PB, 9};
    struct Heard {
        std::vector<bool> levels;
        static void on(void* self, PinId p, bool level) {
            EXPECT_EQ(p, (PinId{PB, 9}));
            static_cast<Heard*>(self)->levels.push_back(level);
        }
    } heard, heard_all;
    PinSubscription ear = pins.subscribe(pin, &Heard::on, &heard);
    pins.listen_all(&Heard::on, &heard_all);
    std::vector<bool> changes;
    bool level = false;
    for (const Step& st : steps) {
        SCOPED_TRACE(static_cast<int>(&st - steps));
        pins.drive(pin, st.src, st.s, st.level);
        EXPECT_EQ(pins.level(pin), st.expect_level);
        EXPECT_EQ(pins.strength(pin), st.expect_strength);
        if (st.expect_level != level) changes.push_back(st.expect_level);
        level = st.expect_level;
    }
    EXPECT_EQ(heard.levels, changes);
    EXPECT_EQ(heard_all.levels, changes);
    ear.cancel();
    pins.drive(pin, Source::World, Strength::Device, false);
    EXPECT_EQ(heard.levels, changes);
    EXPECT_EQ(heard_all.levels.size(), changes.size() + 1);
}

}  // namespace
