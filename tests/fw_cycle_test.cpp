// The start-up and the control cycle, run on the board: samples come as low pulses on the
// sensor line with a packet in the sensor's FIFO, wheel counts from the encoder timers.
#include <limits>
#include <ostream>
#include <vector>

#include "tests/fixture.h"

namespace vardo::test {
namespace {

class CycleTest : public FirmwareTest {
  protected:
    void SetUp() override { boot(); }

    std::vector<uint32_t> lines() { return {peek(AIN1), peek(AIN2), peek(BIN1), peek(BIN2)}; }

    // Start times of the telemetry blocks on the console.
    std::vector<sim::Ticks> block_starts() {
        std::vector<sim::Ticks> starts;
        const auto& sent = board.usart1().sent();
        const std::string text = console();
        for (size_t i = text.find("Encoder_Left="); i != std::string::npos;
             i = text.find("Encoder_Left=", i + 1)) {
            starts.push_back(sent[i].at);
        }
        return starts;
    }
};

TEST_F(CycleTest, StartUpEndsWithInitialStateAndTheLineArmed) {
    EXPECT_EQ(shared_state(), state_after_start_up());
    EXPECT_EQ(bring_ups(), 1);
    EXPECT_EQ(lines(), (std::vector<uint32_t>{0, 0, 0, 0})) << "motors undriven";
    EXPECT_EQ(peek(PWMA), 0u);
    EXPECT_EQ(peek(PWMB), 0u);
    EXPECT_EQ(board.scb().prigroup(), 5u);
    for (auto [irq, priority] :
         std::vector<std::pair<unsigned, int>>{{23, 0x90}, {28, 0xB0}, {30, 0xB0}}) {
        EXPECT_TRUE(board.nvic().enabled(irq)) << irq;
        EXPECT_EQ(board.nvic().priority(irq), priority) << irq;
    }
    EXPECT_TRUE(board.usart3().sent().empty());
    EXPECT_FALSE(console().empty());
}

// The handler runs a cycle only if the line still reads low; otherwise it leaves everything,
// the pending flag included, as it was.
TEST_F(CycleTest, EntryRunsACycleOnlyWhileTheLineIsLow) {
    struct Case {
        bool line_low;
        bool runs;
    };
    for (const auto& c : std::vector<Case>{{false, false}, {true, true}}) {
        poke(NVIC->ICER[0], 1u << 23);  // the test enters the handler itself
        board.pins().drive(kInt, sim::Source::Device, sim::Strength::Device, false);
        if (!c.line_low) board.pins().release(kInt, sim::Source::Device);
        ASSERT_EQ(peek(EXTI->PR) & (1u << 5), 1u << 5);
        poke(TIM2->CNT, 5);
        poke(TIM4->CNT, 5);
        const auto before = shared_state();
        const int before_reads = reads();

        EXPECT_EQ(EXTI9_5_IRQHandler(), 0);

        EXPECT_EQ(shared_state() != before, c.runs) << "line low: " << c.line_low;
        EXPECT_EQ(reads() - before_reads, c.runs ? 2 : 0) << "line low: " << c.line_low;
        EXPECT_EQ(peek(TIM2->CNT), c.runs ? 0u : 5u) << "line low: " << c.line_low;
        EXPECT_EQ(peek(TIM4->CNT), c.runs ? 0u : 5u) << "line low: " << c.line_low;
        EXPECT_EQ(peek(EXTI->PR) & (1u << 5), c.runs ? 0u : 1u << 5) << "line low: " << c.line_low;
        board.pins().release(kInt, sim::Source::Device);
        poke(EXTI->PR, 1u << 5);
    }
}

// Odd cycles read the attitude twice, even cycles once.
TEST_F(CycleTest, FlagTargetAlternatesAndOddCyclesReadTwice) {
    const std::vector<std::pair<int, int>> expected = {{1, 2}, {0, 1}, {1, 2}, {0, 1}, {1, 2}};
    for (size_t i = 0; i < expected.size(); ++i) {
        const int before_reads = reads();
        sample();
        EXPECT_EQ(Flag_Target, expected[i].first) << "cycle " << i + 1;
        EXPECT_EQ(reads() - before_reads, expected[i].second) << "cycle " << i + 1;
    }
}

TEST_F(CycleTest, GetAngleCopiesTheSampleOnlyForTheDmpSource) {
    DmpPacket s = packet_for_pitch(7.5f);
    s.gyro[0] = 1, s.gyro[1] = -2, s.gyro[2] = 3;
    s.accel[0] = 4, s.accel[1] = 5, s.accel[2] = -16384;
    for (uint8_t byte : s.bytes()) sensor.regs().fifo_push(byte);
    for (u8 way : {0, 2}) {
        Get_Angle(way);
        EXPECT_EQ(reads(), 0) << "way " << int(way);
        EXPECT_EQ(shared_state(), state_after_start_up()) << "way " << int(way);
    }
    Get_Angle(1);
    EXPECT_EQ(reads(), 1);
    EXPECT_EQ(Angle_Balance, 7.5f);
    EXPECT_EQ(Gyro_Balance, -2.0f);
    EXPECT_EQ(Gyro_Turn, 3.0f);
    EXPECT_EQ(Acceleration_Z, -16384.0f);
}

// Left is timer 4 negated, right is timer 2 as read; both counters are cleared.
TEST_F(CycleTest, WheelCountsTakeTheirSignsFromTheWiring) {
    struct Case {
        uint32_t tim4, tim2;
        int left, right;
    };
    const std::vector<Case> cases = {
        {5, 5, -5, 5}, {65531, 65531, 5, -5}, {3, 0, -3, 0}, {0, 32768, 0, -32768}};
    for (const auto& c : cases) {
        poke(TIM4->CNT, c.tim4);
        poke(TIM2->CNT, c.tim2);
        sample();
        EXPECT_EQ(Encoder_Left, c.left) << c.tim4 << ", " << c.tim2;
        EXPECT_EQ(Encoder_Right, c.right) << c.tim4 << ", " << c.tim2;
        EXPECT_EQ(peek(TIM4->CNT), 0u);
        EXPECT_EQ(peek(TIM2->CNT), 0u);
    }
}

// The first cycle after start-up, controllers fresh: commands, limits and the motor outputs.
struct FirstCycle {
    const char* name;
    float pitch;
    uint32_t tim4, tim2;
    int balance_pwm, moto1, moto2;
    std::vector<uint32_t> lines;  // AIN1, AIN2, BIN1, BIN2
    uint32_t pwma, pwmb;
    friend void PrintTo(const FirstCycle& c, std::ostream* os) { *os << c.name; }
};

class FirstCycleTest : public CycleTest, public ::testing::WithParamInterface<FirstCycle> {};

TEST_P(FirstCycleTest, DrivesTheMotorsFromTheLimitedCommands) {
    const FirstCycle& c = GetParam();
    script_pitch(c.pitch);
    poke(TIM4->CNT, c.tim4);
    poke(TIM2->CNT, c.tim2);
    // Outputs left over, to see what the cycle writes and what it leaves.
    poke(GPIOB->ODR, peek(GPIOB->ODR) | 0xF000);
    poke(PWMA, 1234);
    poke(PWMB, 4321);
    sample();
    EXPECT_EQ(Balance_Pwm, c.balance_pwm);
    EXPECT_EQ(Moto1, c.moto1);
    EXPECT_EQ(Moto2, c.moto2);
    EXPECT_EQ(lines(), c.lines);
    EXPECT_EQ(peek(PWMA), c.pwma);
    EXPECT_EQ(peek(PWMB), c.pwmb);
}

const std::vector<uint32_t> kForward = {0, 1, 0, 1}, kBackward = {1, 0, 1, 0}, kCut = {0, 0, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstCycleTest,
    ::testing::Values(
        FirstCycle{"upright, wheels still", 1.0f, 0, 0, 5220, 5220, 5220, kForward, 5220, 5220},
        FirstCycle{"both wheels 10", 1.0f, 65526, 10, 5220, 6900, 3585, kForward, 6900, 3585},
        FirstCycle{"right wheel 10", 0.1f, 0, 10, 522, 522, -1498, {0, 1, 1, 0}, 522, 1498},
        FirstCycle{"leaning back", -3.25f, 0, 65535, -16965, -6900, -6900, kBackward, 6900, 6900},
        FirstCycle{"at +40", 40.0f, 0, 0, 208800, 6900, 6900, kForward, 6900, 6900},
        FirstCycle{"at -40", -40.0f, 0, 0, -208800, -6900, -6900, kBackward, 6900, 6900},
        FirstCycle{"fallen forward", 50.0f, 0, 0, 261000, 6900, 6900, kCut, 1234, 4321},
        FirstCycle{"fallen back", -45.5f, 0, 0, -237510, -6900, -6900, kCut, 1234, 4321}));

// A quaternion that passes the driver's length check but puts the pitch term beyond 1 reads
// as a robot lying on its face: the motors are cut, not driven as for an upright robot.
TEST_F(CycleTest, APitchTermBeyondOneCountsAsFallen) {
    DmpPacket p;
    p.quat[0] = static_cast<int32_t>(0.72 * 1073741824.0);
    p.quat[2] = p.quat[0];
    script(p);
    poke(GPIOB->ODR, peek(GPIOB->ODR) | 0xF000);
    poke(PWMA, 1234);
    sample();
    EXPECT_GT(Angle_Balance, 90.0f);
    EXPECT_EQ(lines(), kCut);
    EXPECT_EQ(peek(PWMA), 1234u);
}

TEST_F(CycleTest, MotorsCutWhileFallenAndDrivenAgainWhenBack) {
    struct Step {
        float pitch;
        std::vector<uint32_t> lines;
        uint32_t pwma;
    };
    const std::vector<Step> steps = {
        {10.0f, kForward, 6900}, {10.0f, kForward, 2200},  {60.0f, kCut, 2200},
        {60.0f, kCut, 2200},     {10.0f, kBackward, 6900}, {-2.0f, kBackward, 6900},
        {-2.0f, kBackward, 440},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        script_pitch(steps[i].pitch);
        sample();
        EXPECT_EQ(lines(), steps[i].lines) << "cycle " << i + 1;
        EXPECT_EQ(peek(PWMA), steps[i].pwma) << "cycle " << i + 1;
    }
}

// Every 200th cycle prints the block, with this cycle's values, and starts counting again.
TEST_F(CycleTest, TelemetryBlockOnEvery200thCycle) {
    script_pitch(2.5f);
    for (int i = 1; i < 200; ++i) sample();
    EXPECT_EQ(console().find("Encoder_Left"), std::string::npos);

    const size_t start = console().size();
    poke(TIM4->CNT, 3);
    poke(TIM2->CNT, 4);
    sample();
    EXPECT_EQ(console().substr(start),
              "Encoder_Left=-3\n"
              "Encoder_Right=4\n\n\n"
              "Angle_Balance=2.500000\n\n\n"
              "Moto1=-56\n\n\n"
              "Moto2=-373\n\n\n"
              "Velocity_Pwm=0\n\n\n");

    for (int i = 1; i < 200; ++i) sample();
    EXPECT_EQ(block_starts().size(), 1u);
    sample();
    EXPECT_EQ(block_starts().size(), 2u);
}

// Printing the block outlasts one sample period: that sample's pulse is over before the
// cycle ends, so its cycle is skipped and blocks come 201 periods apart.
TEST_F(CycleTest, OneSampleIsSkippedAfterEachBlock) {
    // The chip's own packets and pulses, the sensor resting level.
    sensor.dmp().set_fault(sim::mpu::DmpFault::Stall, false);
    sensor.connect_int();
    board.run_until(board.now() + sim::ms(3100));
    const auto starts = block_starts();
    ASSERT_EQ(starts.size(), 3u);
    for (size_t i = 1; i < starts.size(); ++i) {
        EXPECT_NEAR(double(starts[i] - starts[i - 1]), double(201 * sim::ms(5)),
                    double(sim::us(100)))
            << "block " << i;
    }
    EXPECT_EQ(peek(EXTI->PR) & (1u << 5), 0u);
}

// Started from outside, the 50 ms timer stops itself after ten cycles; any other value of
// the run flag leaves it alone.
TEST_F(CycleTest, FiftyMillisecondTimer) {
    struct Case {
        u8 flag;
        std::vector<std::pair<int, int>> after;  // (delay_flag, delay_50) after each cycle
    };
    const std::vector<Case> cases = {
        {1,
         {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}, {1, 8}, {1, 9}, {0, 0}, {0, 0}}},
        {2, {{2, 0}, {2, 0}, {2, 0}}},
    };
    for (const auto& c : cases) {
        delay_flag = c.flag;
        delay_50 = 0;
        for (size_t i = 0; i < c.after.size(); ++i) {
            sample();
            EXPECT_EQ(delay_flag, c.after[i].first)
                << "flag " << int(c.flag) << ", cycle " << i + 1;
            EXPECT_EQ(delay_50, c.after[i].second) << "flag " << int(c.flag) << ", cycle " << i + 1;
        }
    }
}

// A system reset in the middle of a run: every variable back to its initial value, the
// start-up runs again, and the cycle starts afresh.
TEST_F(FirmwareTest, SystemResetRestoresTheStateAndStartsAgain) {
    script_pitch(0.1f);
    const DmpPacket packet = packet_for_pitch(0.1f);
    auto at = [&](sim::Ticks t, std::function<void()> fn) {
        board.events().schedule(t, std::move(fn), sim::Owner::World);
    };
    const sim::Ticks t0 = kBootTime;  // the start-up is over by then
    for (int k = 0; k < 7; ++k) {
        const sim::Ticks t = t0 + k * sim::ms(5);
        at(t, [&] {
            for (uint8_t byte : packet.bytes()) sensor.regs().fifo_push(byte);
            board.pins().drive(kInt, sim::Source::Device, sim::Strength::Device, false);
        });
        at(t + sim::us(50), [&] { board.pins().release(kInt, sim::Source::Device); });
    }
    at(t0 + sim::ms(12), [&] { poke(TIM4->CNT, 7); });
    at(t0 + sim::ms(22), [] {
        delay_flag = 1;
        Velocity_Pwm = 77;
    });
    std::map<std::string, double> before;
    std::string text_before;
    at(t0 + sim::ms(41), [&] {
        before = shared_state();
        text_before = console();
    });
    at(t0 + sim::ms(42), [] { Sys_Soft_Reset(); });

    auto r = board.run(sim::firmware_main, t0 + sim::ms(42) + kBootTime);
    ASSERT_FALSE(r.failure) << r.reason;
    EXPECT_EQ(board.stats().resets, 1u);

    EXPECT_EQ(before["Flag_Target"], 1);
    EXPECT_EQ(before["delay_50"], 2);
    EXPECT_EQ(before["Velocity_Pwm"], 77);
    EXPECT_EQ(shared_state(), state_after_start_up());
    EXPECT_EQ(bring_ups(), 2);
    EXPECT_EQ(console(), text_before + text_before) << "the start-up printed again";
    EXPECT_TRUE(board.nvic().enabled(23));

    // Fresh controllers and counters: the first cycle reads twice and sees no history.
    const int before_reads = reads();
    sample();
    EXPECT_EQ(reads() - before_reads, 2);
    EXPECT_EQ(Balance_Pwm, 522);
    EXPECT_EQ(Moto1, 522);
    EXPECT_EQ(Moto2, 522);
    for (int i = 1; i < 199; ++i) sample();
    EXPECT_EQ(console().find("Encoder_Left"), std::string::npos);
    sample();
    EXPECT_NE(console().find("Encoder_Left"), std::string::npos);
}

}  // namespace
}  // namespace vardo::test
