// What a scenario run records: its statistics and fall against its own samples, the pushes
// it took or ignored, and a model that ends a run instead of hanging.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "sim/run/run.h"

namespace vardo::sim {
namespace {

TEST(RunRecord, PitchStatisticsAreThoseOfTheSamplesFromOneSecondAfterRelease) {
    Scenario sc;
    sc.duration_s = 2.5;
    // Let go upright, pushed once the statistics have begun: the spread is the push's.
    sc.tilt_deg = 0;
    sc.release_s = 0.2;
    sc.pushes = {{1.3, 0.2}};
    RunResult r = run_scenario(sc);
    ASSERT_FALSE(r.failure) << r.reason;
    ASSERT_NEAR(r.released_s, 0.2, 0.002);
    double n = 0, sum = 0, max_abs = 0, max_speed = 0;
    for (const Sample& s : r.samples) {
        if (s.t_s > r.released_s) max_speed = std::max(max_speed, std::fabs(s.speed));
        if (s.t_s < r.released_s + 1 - 1e-9) continue;
        ++n;
        sum += s.pitch_deg;
        max_abs = std::max(max_abs, std::fabs(s.pitch_deg));
    }
    ASSERT_GT(n, 1000);
    const double mean = sum / n;
    double ss = 0;
    for (const Sample& s : r.samples)
        if (s.t_s >= r.released_s + 1 - 1e-9) ss += (s.pitch_deg - mean) * (s.pitch_deg - mean);
    EXPECT_EQ(r.stats_samples, static_cast<uint64_t>(n));
    EXPECT_NEAR(r.pitch_mean, mean, 1e-9);
    EXPECT_NEAR(r.pitch_std, std::sqrt(ss / (n - 1)), 1e-9);
    EXPECT_GT(r.pitch_std, 0);
    EXPECT_DOUBLE_EQ(r.pitch_max_abs, max_abs);
    EXPECT_DOUBLE_EQ(r.max_speed, max_speed);
}

TEST(RunRecord, AFallIsWhenTheBodyFirstMeetsTheFloorAndPushesAreToldApart) {
    Scenario sc;
    sc.duration_s = 2.5;
    // Let go upright at 0.5 s: the first push comes while held; the hard one topples it; the
    // next comes while it lies on the floor; one after the end.
    sc.tilt_deg = 0;
    sc.release_s = 0.5;
    sc.pushes = {{0.2, 0.5}, {0.6, 3.0}, {2.2, 0.5}, {4.0, 0.1}};
    RunResult r = run_scenario(sc);
    ASSERT_FALSE(r.failure) << r.reason;
    EXPECT_NEAR(r.released_s, 0.5, 0.002);
    ASSERT_GE(r.fell_at_s, 0.6);
    EXPECT_LT(r.fell_at_s, 2.2);
    EXPECT_TRUE(r.fallen_at_end);
    // The first sample that lies on the floor is the moment of the fall.
    double first_fallen = -1;
    for (const Sample& s : r.samples)
        if (s.fallen) {
            first_fallen = s.t_s;
            break;
        }
    EXPECT_DOUBLE_EQ(r.fell_at_s, first_fallen);
    std::vector<std::string> pushes;
    for (const RunEvent& e : r.events) {
        if (e.kind == RunEvent::Push) pushes.push_back("taken");
        if (e.kind == RunEvent::PushIgnored) pushes.push_back(e.what);
    }
    EXPECT_EQ(pushes, (std::vector<std::string>{"the robot was still held", "taken",
                                                "the robot was lying on the floor",
                                                "after the end of the run"}));
}

// The robot alone on a board, both motors driven forward at full battery voltage (the
// direction and PWM pins held by hand): the hardest any firmware can drive it.
void drive_flat_out(const RobotParams& p, double seconds_) {
    Board b;
    Robot robot(b, p);
    robot.hold(2);
    robot.release();
    for (int pin : {12, 15, 1, 0}) b.pins().drive({PB, pin}, Source::World, Strength::Forced, true);
    for (int pin : {13, 14}) b.pins().drive({PB, pin}, Source::World, Strength::Forced, false);
    b.run_until(static_cast<Ticks>(seconds_ * kTicksPerSecond));
}

TEST(RunRecord, ParametersThatWouldHangTheModelEndWithAModelError) {
    // Values the command line refuses; the model must still never hang on them.
    struct Case {
        double RobotParams::*field;
        double value;
    };
    const Case cases[] = {
        {&RobotParams::resistance, 0},
        {&RobotParams::track_width, 0},
        {&RobotParams::friction_smoothing, 0},
        {&RobotParams::counts_per_rev, 1e12},
        {&RobotParams::ke, 1e9},
        {&RobotParams::com_height, 1e9},
    };
    for (const Case& c : cases) {
        RobotParams p;
        p.*(c.field) = c.value;
        try {
            drive_flat_out(p, 2);
            ADD_FAILURE() << "no model error";
        } catch (const SimFault& e) {
            EXPECT_NE(std::string(e.what()).find("robot model error"), std::string::npos)
                << e.what();
        }
    }
    // Through a whole run: a failed simulation, with the model's message.
    Scenario sc;
    sc.duration_s = 1;
    sc.release_s = 0.1;  // it falls, its wheels turn
    sc.robot.counts_per_rev = 1e12;
    RunOptions o;
    o.record_samples = false;
    RunResult r = run_scenario(sc, o);
    EXPECT_TRUE(r.failure);
    EXPECT_NE(r.reason.find("robot model error"), std::string::npos) << r.reason;
}

TEST(RunRecord, EveryParameterAtEitherEndOfItsRangeKeepsTheModelGoing) {
    for (const RobotParamInfo& p : robot_param_table()) {
        for (double v : {p.min, p.max}) {
            RobotParams params;
            params.*(p.field) = v;
            EXPECT_NO_THROW(drive_flat_out(params, 2)) << p.name << "=" << v;
        }
    }
}

TEST(RunRecord, AStopRequestEndsTheRunAsInterrupted) {
    Scenario sc;
    sc.duration_s = 30;
    RunOptions o;
    o.record_samples = false;
    int polls = 0;
    o.stop = [&polls] { return ++polls > 20; };
    RunResult r = run_scenario(sc, o);
    EXPECT_TRUE(r.interrupted);
    EXPECT_FALSE(r.failure);
    EXPECT_LT(r.sim_s, 1.0);
}

TEST(RunRecord, ARequestToEndEndsTheRunAsCompleteWithItsReason) {
    Scenario sc;
    sc.duration_s = 30;
    RunOptions o;
    o.record_samples = false;
    int polls = 0;
    o.done = [&polls]() -> std::string { return ++polls > 20 ? "enough seen" : ""; };
    RunResult r = run_scenario(sc, o);
    EXPECT_FALSE(r.interrupted);
    EXPECT_FALSE(r.failure);
    EXPECT_EQ(r.reason, "enough seen");
    EXPECT_LT(r.sim_s, 1.0);
}

TEST(RunRecord, WithoutTheConsoleRecordAResettingFirmwareKeepsNothingButIsHeard) {
    // A sensor that never answers: the firmware prints its first line and resets, over and
    // over. Kept, that would grow without bound over a long run.
    Scenario sc;
    sc.duration_s = 0.3;
    sc.faults.push_back({*SensorFault::parse("absent"), 0});
    RunOptions o;
    o.record_samples = false;
    o.record_console = false;
    uint64_t bytes = 0, resets = 0;
    o.on_console = [&bytes](const ConsoleByte&) { ++bytes; };
    o.on_reset = [&resets](double) { ++resets; };
    RunResult r = run_scenario(sc, o);
    ASSERT_FALSE(r.failure) << r.reason;
    EXPECT_GT(r.resets, 10u);
    EXPECT_EQ(resets, r.resets);
    EXPECT_GT(bytes, 10 * std::string("mpu_set_sensor complete ......\r\n").size());
    EXPECT_TRUE(r.console.empty());
    for (const RunEvent& e : r.events) EXPECT_NE(e.kind, RunEvent::Reset);
}

}  // namespace
}  // namespace vardo::sim
