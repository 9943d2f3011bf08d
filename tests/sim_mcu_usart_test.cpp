// USART model: baud rate from BRR, frame timing of the transmit flags, the byte waiting in
// the data register, and the console record.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/sim_mcu_helpers.h"

using namespace vardo::sim;
using namespace vardo::sim::testing;

namespace {

constexpr uint32_t kSr = USART1_BASE + 0x00, kDr = USART1_BASE + 0x04, kBrr = USART1_BASE + 0x08,
                   kCr1 = USART1_BASE + 0x0C;
constexpr uint32_t kTxe = 1u << 7, kTc = 1u << 6;
constexpr Ticks kFrame = 10 * 0x232;  // 10 bits of 562 APB2 cycles at 72 MHz

class SimMcuUsart : public ::testing::Test {
  protected:
    void SetUp() override {
        b.usart1().record(true);
        clock_72mhz(b);
        set_bits(b, kApb2enr, (1u << 14) | (1u << 2));
        b.write(GPIOA_BASE + 0x04, 0x444448B4, 4);  // PA9 AF push-pull, PA10 input with pull
        b.write(kBrr, 0x232, 4);
        b.write(kCr1, 0x200C, 4);
    }
    Board b;
};

TEST(SimMcuUsartBaud, FromDividerAndPortClock) {
    struct Case {
        bool usart1;
        uint32_t brr;
        double baud;
    };
    const Case cases[] = {
        {true, 0x232, 72e6 / 562},  // 128114
        {true, 0x271, 115200},
        {true, 0x1D4C, 9600},
        {false, 0x138, 36e6 / 312},  // USART3 on APB1 at 36 MHz
        {true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.brr);
        Board b;
        clock_72mhz(b);
        set_bits(b, kApb2enr, 1u << 14);
        set_bits(b, kApb1enr, 1u << 18);
        b.write((c.usart1 ? USART1_BASE : USART3_BASE) + 0x08, c.brr, 4);
        EXPECT_NEAR((c.usart1 ? b.usart1() : b.usart3()).baud(), c.baud, 0.01);
    }
}

TEST_F(SimMcuUsart, ByteTakesTenBitTimesAndTheNextWaitsForIt) {
    std::vector<std::pair<Ticks, uint8_t>> heard;
    b.usart1().on_byte([&](const Usart::Byte& byte) { heard.push_back({byte.at, byte.value}); });
    EXPECT_EQ(b.read(kSr, 4), kTxe | kTc);
    Ticks t0 = b.now();
    b.write(kDr, 'a', 4);
    EXPECT_EQ(b.read(kSr, 4), kTxe) << "shift register busy, data register free";
    b.write(kDr, 'b', 4);
    EXPECT_EQ(b.read(kSr, 4), 0u) << "'b' waits in the data register";
    ASSERT_EQ(b.usart1().sent().size(), 1u);

    b.run_until(t0 + kFrame - 1);
    EXPECT_EQ(b.read(kSr, 4), 0u);
    b.run_until(t0 + kFrame);
    EXPECT_EQ(b.read(kSr, 4), kTxe) << "'b' moved into the shift register";
    b.run_until(t0 + 2 * kFrame - 1);
    EXPECT_EQ(b.read(kSr, 4), kTxe);
    b.run_until(t0 + 2 * kFrame);
    EXPECT_EQ(b.read(kSr, 4), kTxe | kTc);

    const std::vector<std::pair<Ticks, uint8_t>> want = {{t0, 'a'}, {t0 + kFrame, 'b'}};
    EXPECT_EQ(heard, want);
    ASSERT_EQ(b.usart1().sent().size(), 2u);
    EXPECT_EQ(b.usart1().sent()[1].at, t0 + kFrame);
    EXPECT_EQ(b.usart1().text(), "ab");
}

TEST_F(SimMcuUsart, KeepsNothingUnlessAskedListenersHearEveryByte) {
    // A long run's console (a firmware that resets and prints again and again) would grow
    // without bound: the listeners hear it, nothing is kept.
    b.usart1().record(false);
    int heard = 0;
    b.usart1().on_byte([&](const Usart::Byte&) { ++heard; });
    for (char ch : std::string("abc")) {
        b.write(kDr, static_cast<uint8_t>(ch), 4);
        b.run_until(b.now() + kFrame);
    }
    EXPECT_EQ(heard, 3);
    EXPECT_THROW(b.usart1().sent(), std::logic_error);
    EXPECT_THROW(b.usart1().text(), std::logic_error);
    b.usart1().record(true);
    EXPECT_TRUE(b.usart1().sent().empty());
}

TEST_F(SimMcuUsart, PolledConsoleOutputKeepsItsRecordAcrossReset) {
    // fputc as the firmware has it: wait for TC, then write.
    const std::string line = "Vardo\r\n";
    Ticks t0 = b.now();
    int polls = 0;
    for (char ch : line) {
        while ((USART1->SR & 0x40) == 0) ++polls;
        USART1->DR = static_cast<uint8_t>(ch);
    }
    EXPECT_EQ(b.usart1().text(), line);
    EXPECT_LE(polls, 3 * static_cast<int>(line.size()));
    const auto& sent = b.usart1().sent();
    EXPECT_LT(sent.front().at - t0, us(1)) << "the first byte goes out at once";
    for (size_t i = 1; i < sent.size(); ++i) {
        Ticks gap = sent[i].at - sent[i - 1].at;
        EXPECT_GE(gap, kFrame);
        EXPECT_LE(gap, kFrame + 4 * Board::kAccessCost);
    }

    // TC is cleared by writing 0; with the transmitter off nothing is sent.
    b.run_until(b.now() + ms(1));
    b.write(kSr, ~kTc, 4);
    EXPECT_EQ(b.read(kSr, 4), kTxe);
    b.write(kCr1, 0x2004, 4);
    b.write(kDr, 'x', 4);
    b.reset_mcu();
    EXPECT_EQ(b.usart1().text(), line);
    EXPECT_EQ(b.read(kSr, 4), 0u) << "clock off after reset";
    set_bits(b, kApb2enr, 1u << 14);
    EXPECT_EQ(b.read(kSr, 4), kTxe | kTc);
}

}  // namespace
