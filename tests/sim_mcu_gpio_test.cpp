// GPIO, AFIO and EXTI models: how a pin's configuration drives its net, what IDR reads, and
// how edges become pending lines and NVIC requests.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/sim_mcu_helpers.h"

using namespace vardo::sim;
using namespace vardo::sim::testing;

namespace {

constexpr uint32_t kCrl = GPIOB_BASE + 0x00, kIdr = GPIOB_BASE + 0x08, kOdr = GPIOB_BASE + 0x0C,
                   kBsrr = GPIOB_BASE + 0x10, kBrr = GPIOB_BASE + 0x14;

TEST(SimMcuGpio, ConfigurationDecidesTheDriveAndWhatIdrReads) {
    struct Case {
        const char* name;
        // CNF is the upper two bits and MODE the lower two. MODE 0 means input, so 0x8 is an input
        // with a pull, while 0x6 (CNF 1, MODE 2) is an open-drain output.
        uint32_t cfg;  // CNF:MODE of PB3
        bool odr;
        std::optional<Strength> other;  // another source on the net
        bool other_level;
        bool net;  // resolved level
        // Kept apart from net because the two can differ: an analogue input leaves the net high
        // under a device's drive, yet its IDR bit reads 0.
        bool idr;
    };
    const Case cases[] = {
        {"push-pull high", 0x3, true, std::nullopt, false, true, true},
        {"push-pull low", 0x2, false, std::nullopt, false, false, false},
        {"push-pull beats a device", 0x1, true, Strength::Device, false, true, true},
        {"open drain 1 lets a pull-up win", 0x7, true, Strength::Resistor, true, true, true},
        {"open drain 1 lets a device pull low", 0x7, true, Strength::Device, false, false, false},
        {"open drain 0 beats a pull-up", 0x6, false, Strength::Resistor, true, false, false},
        {"input pull-up", 0x8, true, std::nullopt, false, true, true},
        {"input pull-down", 0x8, false, std::nullopt, false, false, false},
        {"input pull-up loses to a device", 0x8, true, Strength::Device, false, false, false},
        {"input pull-down loses to a resistor", 0x8, false, Strength::Resistor, true, true, true},
        {"floating input follows a device", 0x4, false, Strength::Device, true, true, true},
        {"analogue input reads 0", 0x0, false, Strength::Device, true, true, false},
    };
    const PinId pb3{PB, 3};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board b;
        set_bits(b, kApb2enr, 1u << 3);
        if (c.other) b.pins().drive(pb3, Source::Device, *c.other, c.other_level);
        // ODR is written before the mode. It holds the output level and, for an input with a pull,
        // the direction of the pull, so the pin takes its final state as soon as CRL changes.
        b.write(kOdr, c.odr ? 1u << 3 : 0u, 4);
        // Replaces only the four bits of pin 3, at 12 to 15; the other pins keep their reset value
        // 4, floating input.
        b.write(kCrl, (0x44444444u & ~0xF000u) | (c.cfg << 12), 4);
        EXPECT_EQ(b.pins().level(pb3), c.net);
        EXPECT_EQ(bool(b.read(kIdr, 4) & (1u << 3)), c.idr);
        EXPECT_EQ(b.read(BITBAND(kIdr, 3), 4), c.idr ? 1u : 0u);
        // Back to reset: the MCU lets go of the pin.
        b.reset_mcu();
        // The reset removes only the MCU's own drive; another source on the net goes on driving
        // with its own strength.
        EXPECT_EQ(b.pins().strength(pb3), c.other ? *c.other : Strength::None);
    }
}

TEST(SimMcuGpio, OutputLatchChangesMoveThePinAtOnce) {
    Board b;
    set_bits(b, kApb2enr, 1u << 3);
    b.write(GPIOB_BASE + 0x04, 0x22224444, 4);  // PB12..PB15 outputs
    const PinId pb13{PB, 13};
    int changes = 0;
    // The listener is added after the pins become outputs, so only changes caused by the steps are
    // counted.
    b.pins().listen(pb13, [&](PinId, bool) { ++changes; });
    struct Step {
        const char* name;
        uint32_t reg, value;
        uint32_t odr;
    };
    // The steps build on each other: each odr is the latch left by the steps before plus this
    // write. For example, "BSRR of other pins" starts from 0x2000, sets bit 12 and resets bit 15,
    // giving 0x3000. The ODR write also shows that the upper 16 bits are dropped.
    const Step steps[] = {
        {"BSRR sets", kBsrr, 1u << 13, 0x2000},
        {"BSRR resets", kBsrr, 1u << (13 + 16), 0x0000},
        {"BSRR set wins over reset", kBsrr, (1u << 13) | (1u << 29), 0x2000},
        {"BSRR of other pins", kBsrr, (1u << 12) | (1u << 31), 0x3000},
        {"BRR clears", kBrr, 1u << 13, 0x1000},
        {"ODR write", kOdr, 0xFFFF2000, 0x2000},
        {"bit-band clear", BITBAND(kOdr, 13), 0, 0x0000},
        {"bit-band set", BITBAND(kOdr, 13), 1, 0x2000},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        b.write(s.reg, s.value, 4);
        EXPECT_EQ(b.read(kOdr, 4), s.odr);
        EXPECT_EQ(b.pins().level(pb13), bool(s.odr & 0x2000));
        // BSRR and BRR are write-only commands; their effect shows in ODR alone.
        EXPECT_EQ(b.read(kBsrr, 4), 0u);
        EXPECT_EQ(b.read(kBrr, 4), 0u);
    }
    // Of the eight steps, only "BSRR of other pins" leaves PB13 where it was.
    EXPECT_EQ(changes, 7);  // one per level change, none for writes that keep it
}

// EXTI line 5 routed to PB5 (input with pull-up), as the sensor interrupt uses it.
class SimMcuExti : public ::testing::Test {
  protected:
    void SetUp() override {
        // Bit 3 clocks port B and bit 0 clocks AFIO; without them the writes below would be
        // dropped.
        set_bits(b, kApb2enr, (1u << 3) | 1u);
        b.write(kCrl, 0x44844444, 4);
        // With the pin in pull mode, a 1 in ODR makes it a pull-up, so PB5 rests high and can show
        // a falling edge.
        b.write(kOdr, 1u << 5, 4);
        b.write(AFIO_BASE + 0x0C, 0x0010, 4);  // EXTICR2: line 5 from port B
    }
    // Gives a falling and then a rising edge, provided the pin has a pull-up to bring it back once
    // the device lets go. A net that nothing drives keeps its level, so without a pull it would
    // stay low and later pulses would make no edge.
    void pulse(PinId pin) {
        b.pins().drive(pin, Source::Device, Strength::Device, false);
        b.pins().release(pin, Source::Device);
    }
    uint32_t pr() { return b.read(EXTI_BASE + 0x14, 4); }
    Board b;
    const PinId pb5{PB, 5};
};

TEST_F(SimMcuExti, EdgeSelectionMaskAndRouting) {
    struct Case {
        const char* name;
        uint32_t rtsr, ftsr, imr;
        PinId pin;
        uint32_t pr;  // after one low pulse
        bool irq;
    };
    const Case cases[] = {
        {"falling edge", 0, 1u << 5, 1u << 5, {PB, 5}, 1u << 5, true},
        {"rising edge", 1u << 5, 0, 1u << 5, {PB, 5}, 1u << 5, true},
        {"no edge selected", 0, 0, 1u << 5, {PB, 5}, 0, false},
        {"masked: the mask gates the edge before PR", 0, 1u << 5, 0, {PB, 5}, 0, false},
        {"another port's pin 5", 0, 1u << 5, 1u << 5, {PA, 5}, 0, false},
        {"another pin of the port", 0, 1u << 6, 1u << 6, {PB, 6}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        b.write(EXTI_BASE + 0x08, c.rtsr, 4);
        b.write(EXTI_BASE + 0x0C, c.ftsr, 4);
        b.write(EXTI_BASE + 0x00, c.imr, 4);
        pulse(c.pin);
        EXPECT_EQ(pr(), c.pr);
        EXPECT_EQ(b.irq_line(23), c.irq);
        EXPECT_EQ(b.nvic().pending(23), c.irq);
        // PR is cleared before the NVIC's pending bit, as a request line still high could make the
        // interrupt pending again. Both must be clear because the cases share one board.
        b.write(EXTI_BASE + 0x14, 0xFFFFF, 4);
        b.nvic().clear_pending(23);
    }
}

TEST_F(SimMcuExti, PendingClearsOnlyByWritingOne) {
    b.write(EXTI_BASE + 0x0C, 1u << 5, 4);
    b.write(EXTI_BASE + 0x00, 1u << 5, 4);
    pulse(pb5);
    b.write(EXTI_BASE + 0x14, ~(1u << 5), 4);
    EXPECT_EQ(pr(), 1u << 5);
    EXPECT_TRUE(b.irq_line(23));
    b.write(EXTI_BASE + 0x00, 0, 4);  // masking a pending line withdraws the request
    EXPECT_FALSE(b.irq_line(23));
    EXPECT_EQ(pr(), 1u << 5);
    b.write(EXTI_BASE + 0x00, 1u << 5, 4);  // unmasking a pending line requests at once
    EXPECT_TRUE(b.irq_line(23));
    b.write(EXTI_BASE + 0x14, 1u << 5, 4);
    EXPECT_EQ(pr(), 0u);
    EXPECT_FALSE(b.irq_line(23));
}

TEST_F(SimMcuExti, EachFallingEdgeEntersTheHandlerOnce) {
    b.write(EXTI_BASE + 0x0C, 1u << 5, 4);
    b.write(EXTI_BASE + 0x00, 1u << 5, 4);
    b.write(NVIC_BASE, 1u << 23, 4);  // ISER0
    int entries = 0;
    // (A model that failed to clear would re-enter for ever: masking the line stops that.)
    b.set_handler(16 + 23, [&] {
        if (++entries > 10) b.write(EXTI_BASE + 0x00, 0, 4);
        b.write(EXTI_BASE + 0x14, 1u << 5, 4);
    });
    for (int i = 0; i < 3; ++i) {
        pulse(pb5);
        // Dispatching after each pulse is what makes three entries: PR holds one bit per line, so
        // edges arriving before the handler runs would merge into one.
        b.dispatch();
    }
    EXPECT_EQ(entries, 3);
    // A handler that does not clear the line is entered again.
    int reentries = 0;
    b.set_handler(16 + 23, [&] {
        // The first entry leaves PR set, so the request line stays high and the handler is entered
        // again; the second entry clears it.
        if (++reentries == 2) b.write(EXTI_BASE + 0x14, 1u << 5, 4);
        if (reentries > 10) b.write(EXTI_BASE + 0x00, 0, 4);
    });
    pulse(pb5);
    b.dispatch();
    EXPECT_EQ(reentries, 2);
}

// A line armed first and routed afterwards follows the route: EXTICR written, AFIO reset
// (back to port A). Each step's edges on the pin 5 of both ports.
TEST_F(SimMcuExti, ArmedLineFollowsTheRouteAfioGivesItLater) {
    b.write(EXTI_BASE + 0x0C, 1u << 5, 4);
    b.write(EXTI_BASE + 0x00, 1u << 5, 4);
    const PinId pa5{PA, 5};
    // Gives PA5 a resting high level like PB5's, so that each pulse on it has a falling edge to
    // detect.
    b.pins().drive(pa5, Source::BoardPull, Strength::Resistor, true);
    struct Step {
        const char* name;
        void (*route)(Board&);
        bool from_a, from_b;  // an edge on PA5 / PB5 makes line 5 pending
    };
    const Step steps[] = {
        {"port B", [](Board&) {}, false, true},
        {"EXTICR2 to port A", [](Board& b) { b.write(AFIO_BASE + 0x0C, 0x0000, 4); }, true, false},
        {"EXTICR2 to port B", [](Board& b) { b.write(AFIO_BASE + 0x0C, 0x0010, 4); }, false, true},
        {"AFIO reset",
         [](Board& b) {
             set_bits(b, kApb2rstr, 1u);
             b.write(kApb2rstr, 0, 4);
         },
         true, false},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        st.route(b);
        pulse(pa5);
        EXPECT_EQ(pr(), st.from_a ? 1u << 5 : 0u);
        // Cleared between the two pulses so that the next check sees only the edge from PB5.
        b.write(EXTI_BASE + 0x14, 1u << 5, 4);
        pulse(pb5);
        EXPECT_EQ(pr(), st.from_b ? 1u << 5 : 0u);
        b.write(EXTI_BASE + 0x14, 1u << 5, 4);
    }
}

TEST_F(SimMcuExti, LinesMeetTheirNvicGroups) {
    struct Case {
        int line;
        unsigned irq;
    };
    const Case cases[] = {{0, 6}, {4, 10}, {5, 23}, {9, 23}, {10, 40}, {15, 40}, {3, 9}};
    for (const auto& c : cases) {
        SCOPED_TRACE("line " + std::to_string(c.line));
        b.write(EXTI_BASE + 0x00, 1u << c.line, 4);
        // The software trigger needs no pin, edge selection or route, so lines that SetUp never
        // configured can be tested too.
        b.write(EXTI_BASE + 0x10, 1u << c.line, 4);  // software trigger
        EXPECT_EQ(pr(), 1u << c.line);
        // Goes through the IRQs of all the groups, so a request raised on a second one fails as
        // well as a missing one.
        for (unsigned irq : {6u, 7u, 8u, 9u, 10u, 23u, 40u}) {
            EXPECT_EQ(b.irq_line(irq), irq == c.irq) << "irq " << irq;
        }
        b.write(EXTI_BASE + 0x14, 1u << c.line, 4);
        EXPECT_EQ(b.read(EXTI_BASE + 0x10, 4), 0u) << "clearing PR clears the software request";
        // A masked line ignores the software trigger.
        b.write(EXTI_BASE + 0x00, 0, 4);
        b.write(EXTI_BASE + 0x10, 1u << c.line, 4);
        EXPECT_EQ(pr(), 0u);
        b.write(EXTI_BASE + 0x14, 1u << c.line, 4);
    }
}

}  // namespace
