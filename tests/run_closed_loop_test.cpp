// The firmware balancing the simulated robot: upright, motors cut after a fall, telemetry
// once a second, the same bytes for the same scenario.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/doubles/imu_double.h"
#include "sim/firmware/firmware.h"
#include "sim/mcu/peripherals.h"
#include "sim/robot/imu_feed.h"
#include "sim/robot/robot.h"
#include "sim/run/run.h"

namespace vardo::sim {
namespace {

struct ClosedLoop {
    Board b;
    ImuDouble imu{b};
    Robot robot{b};
    RobotImuFeed feed{b, imu, robot, 1};
    std::string console;
    std::vector<Ticks> sent_at;  // of each console byte

    explicit ClosedLoop(double tilt) {
        robot.hold(tilt);
        bind_firmware(b);
        b.usart1().on_byte([this](const Usart::Byte& byte) {
            console += static_cast<char>(byte.value);
            sent_at.push_back(byte.at);
        });
    }
    // When each telemetry block began.
    std::vector<Ticks> block_starts() const {
        std::vector<Ticks> out;
        for (size_t at = console.find("Encoder_Left="); at != std::string::npos;
             at = console.find("Encoder_Left=", at + 1))
            out.push_back(sent_at[at]);
        return out;
    }
    Board::Result run_until(double s) {
        return b.run(firmware_main, ms(static_cast<uint64_t>(s * 1000)));
    }
    // Goes on with the run already booted: the control cycle lives in interrupts, so time
    // and interrupts are all there is to run (calling main again would boot it twice).
    void go_on_until(double s) { b.run_until(ms(static_cast<uint64_t>(s * 1000))); }
    bool direction_line(int pin) { return b.pins().level({PB, pin}); }
};

// Every value of one telemetry line ("Name=value") in the order printed.
std::vector<double> values_of(const std::string& text, const std::string& name) {
    std::vector<double> out;
    for (size_t at = text.find(name + "="); at != std::string::npos;
         at = text.find(name + "=", at + 1))
        out.push_back(std::strtod(text.c_str() + at + name.size() + 1, nullptr));
    return out;
}

TEST(RunClosedLoop, FromFiveDegreesItStaysUprightCruisingSlowlyAndReportsEverySecond) {
    ClosedLoop c(5);
    double worst_after_settling = 0, worst_speed = 0;
    c.robot.on_step([&](const Robot& r) {
        if (r.released_at() == kNever) return;
        worst_speed = std::max(worst_speed, std::fabs(r.speed()));
        if (r.time() > r.released_at() + ms(500))
            worst_after_settling = std::max(worst_after_settling, std::fabs(r.pitch_deg()));
    });
    Board::Result res = c.run_until(10);
    ASSERT_FALSE(res.failure) << res.reason;
    ASSERT_NE(c.robot.released_at(), kNever);
    EXPECT_LT(seconds(c.robot.released_at()), 0.5);
    EXPECT_FALSE(c.robot.fallen());
    EXPECT_LT(worst_after_settling, 1.0);
    EXPECT_LT(worst_speed, 0.4);

    // A block a second: 200 cycles of 5 ms plus the one the previous block's output skips.
    const std::vector<Ticks> blocks = c.block_starts();
    ASSERT_GE(blocks.size(), 9u);
    for (size_t i = 1; i < blocks.size(); ++i)
        EXPECT_NEAR(seconds(blocks[i] - blocks[i - 1]), 1.005, 0.006) << i;
    // The block reports this robot: small pitch, and while it rolls forward the left count
    // is positive and the right one negative.
    std::vector<double> pitch = values_of(c.console, "Angle_Balance");
    std::vector<double> left = values_of(c.console, "Encoder_Left");
    std::vector<double> right = values_of(c.console, "Encoder_Right");
    ASSERT_EQ(pitch.size(), blocks.size());
    ASSERT_EQ(left.size(), pitch.size());
    for (size_t i = 1; i < pitch.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LT(std::fabs(pitch[i]), 1.0);
        EXPECT_GT(left[i], 0);
        EXPECT_LT(right[i], 0);
    }
}

TEST(RunClosedLoop, AfterAFallPastFortyDegreesAllDirectionLinesAreLow) {
    ClosedLoop c(5);
    c.robot.push(ms(2000), 2.5);
    ASSERT_FALSE(c.run_until(1.9).failure);
    // Balancing: one line of each motor is high.
    EXPECT_NE(c.direction_line(12), c.direction_line(13));
    EXPECT_NE(c.direction_line(14), c.direction_line(15));
    c.go_on_until(3.5);
    EXPECT_TRUE(c.robot.fallen());
    for (int pin : {12, 13, 14, 15}) EXPECT_FALSE(c.direction_line(pin)) << "PB" << pin;
    EXPECT_EQ(c.robot.drive(0).mode, MotorDrive::Coast);
    EXPECT_EQ(c.robot.drive(1).mode, MotorDrive::Coast);
}

TEST(RunScenario, SameScenarioSameBytesAndTheSeedChangesThem) {
    Scenario o;
    o.duration_s = 2.1;
    RunResult a = run_scenario(o);
    RunResult again = run_scenario(o);
    o.seed = 2;
    RunResult other = run_scenario(o);
    ASSERT_FALSE(a.failure) << a.reason;
    EXPECT_EQ(a.cycles, again.cycles);
    EXPECT_EQ(a.console_text(), again.console_text());
    EXPECT_EQ(a.pitch_std, again.pitch_std);
    EXPECT_NE(a.console_text(), other.console_text());
    EXPECT_GT(a.cycles, 390u);  // ~200 a second once the cycle runs
    EXPECT_LT(a.cycles, 420u);
}

TEST(RunScenario, ARunThatEndsBeforeTheControlCycleStartsNeverReleasesTheRobot) {
    Scenario o;
    o.duration_s = 0.01;
    RunResult s = run_scenario(o);
    EXPECT_FALSE(s.failure) << s.reason;
    EXPECT_LT(s.released_s, 0);
    EXPECT_EQ(s.cycles, 0u);
}

}  // namespace
}  // namespace vardo::sim
