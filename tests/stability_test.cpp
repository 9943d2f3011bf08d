// The stability analysis: its linear model against the robot's own equations, the loop it
// closes against the same law run on those equations, its law against the firmware's cycle,
// and what it says of robots that do and do not balance.
#include <unsupported/Eigen/MatrixFunctions>

#include <cmath>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "sim/robot/stability.h"
#include "sim/run/run.h"
#include "tests/fixture.h"
#include "tools/vardo-sim/analyse.h"

namespace vardo::test {
namespace {

using sim::ControlLaw;
using sim::RobotDynamics;
using sim::RobotParams;

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180;

// The linear model leaves Coulomb friction out (a constant torque where the robot runs; its
// slope at rest is only the integrator's smoothing), so the equations it is held against do
// too.
RobotParams without_coulomb(RobotParams p = {}) {
    p.coulomb_friction = 0;
    return p;
}

// Open loop, the robot alone from a small tilt under fixed voltages: the linear model's
// prediction against the simulator's own integrator over 0.2 s (the tilt grows about
// fourfold, still small).
TEST(Stability, LinearisationPredictsTheRobotModel) {
    struct Case {
        const char* what;
        double tilt_deg, volts_l, volts_r;
    };
    const std::vector<Case> cases = {{"tilt alone", 0.5, 0, 0},
                                     {"tilt and both motors", 0.3, 0.2, 0.2},
                                     {"motors against each other", 0.1, 0.3, -0.3},
                                     {"leaning back, motors back", -0.4, -0.2, -0.1}};
    const RobotParams p = without_coulomb();
    const RobotDynamics dyn(p);
    const sim::LinearPlant pl = sim::linearise(p);
    constexpr double kT = 0.2, kH = 0.001;
    Eigen::Matrix<double, 8, 8> aug = Eigen::Matrix<double, 8, 8>::Zero();
    aug.topLeftCorner<6, 6>() = pl.A * kT;
    aug.topRightCorner<6, 2>() = pl.B * kT;
    const Eigen::Matrix<double, 8, 8> e = aug.exp();
    for (const auto& c : cases) {
        RobotDynamics::State s{
            c.tilt_deg * kDeg, c.tilt_deg * kDeg, c.tilt_deg * kDeg, 0, 0, 0, 0, 0};
        const sim::MotorDrive d[2] = {{sim::MotorDrive::Drive, c.volts_l},
                                      {sim::MotorDrive::Drive, c.volts_r}};
        Eigen::Matrix<double, 8, 1> x0;
        for (int i = 0; i < 6; ++i) x0[i] = s[static_cast<size_t>(i)];
        x0[6] = c.volts_l;
        x0[7] = c.volts_r;
        const Eigen::Matrix<double, 8, 1> lin = e * x0;
        for (int k = 0; k < static_cast<int>(kT / kH + 0.5); ++k) s = dyn.integrate(s, d, kH);
        double scale[6] = {0, 0, 0, 0, 0, 0};
        for (int i = 0; i < 6; ++i)
            scale[i % 3] = std::max({scale[i % 3], std::fabs(s[static_cast<size_t>(i)])});
        for (int i = 3; i < 6; ++i) scale[i] = std::max(std::fabs(s[3]), std::fabs(s[4]));
        for (int i = 0; i < 6; ++i) {
            const double tol =
                0.01 * std::max(scale[i], std::fabs(s[static_cast<size_t>(i)])) + 1e-6;
            EXPECT_NEAR(lin[i], s[static_cast<size_t>(i)], tol) << c.what << ", state " << i;
        }
    }
}

// The loop the analysis closes, against the same law run on the robot's own equations: the
// pitch sampled every cycle, each wheel's count since the last read, the command written a
// latency after the sample and acting until the next write.
TEST(Stability, ClosedLoopFollowsTheLawRunOnTheRobotModel) {
    const RobotParams p = without_coulomb();
    const RobotDynamics dyn(p);
    ControlLaw law;
    law.timed = false;  // every cycle alike, as this loop runs it
    constexpr int kCycles = 200;
    constexpr double kTilt = 0.5 * kDeg;
    const std::vector<double> linear = sim::linear_tilt_response(p, law, kTilt, kCycles);
    ASSERT_EQ(linear.size(), static_cast<size_t>(kCycles));

    constexpr int kSub = 100;  // integration steps per cycle
    const double h = law.period_s / kSub;
    const int write_at = static_cast<int>(std::lround(law.latency_s / h));
    const double counts_per_rad = p.counts_per_rev / (2 * kPi);
    auto volts = [&](double cmd) { return cmd * p.battery_v / p.pwm_period; };
    RobotDynamics::State s{kTilt, kTilt, kTilt, 0, 0, 0, 0, 0};
    ControlLaw::Memory mem{law.deg_per_rad * kTilt, 0};
    auto held = law.step(mem, law.deg_per_rad * kTilt, 0, 0);  // the cycles while held
    sim::MotorDrive d[2] = {{sim::MotorDrive::Drive, volts(held[0])},
                            {sim::MotorDrive::Drive, volts(held[1])}};
    double last_read[2] = {0, 0};
    double worst = 0, largest = 0;
    for (int k = 0; k < kCycles; ++k) {
        worst = std::max(worst, std::fabs(s[0] - linear[static_cast<size_t>(k)]));
        largest = std::max(largest, std::fabs(s[0]));
        double tim[2];
        for (int w = 0; w < 2; ++w) {
            const double rel = s[static_cast<size_t>(1 + w)] - s[0];
            tim[w] = -(rel - last_read[w]) * counts_per_rad;  // both timers count down forward
            last_read[w] = rel;
        }
        const auto cmd = law.step(mem, law.deg_per_rad * s[0], tim[0], tim[1]);
        for (int i = 0; i < kSub; ++i) {
            if (i == write_at)
                for (int w = 0; w < 2; ++w) d[w].volts = volts(cmd[static_cast<size_t>(w)]);
            s = dyn.integrate(s, d, h);
        }
    }
    EXPECT_LT(worst, 1e-3 * largest) << "largest pitch " << largest / kDeg << " deg";
}

// The loop as the analysis times it (writes taken at the robot's 1 ms steps, the print's
// held samples read late from the FIFO), the clamp and Coulomb friction added back, against
// a run of the whole board with the ideal sensor: a 5 degree tilt let go, its first second
// and a half (a print at 1 s included). They stay within 0.03 degree; one fixed 1.9 ms
// latency, or no print, parts them by 0.045 or more.
TEST(Stability, TimedLoopFollowsARun) {
    sim::Scenario sc;
    sc.duration_s = 3.2;
    sc.tilt_deg = 5;
    sc.sensor = sim::SensorKind::Ideal;
    sim::RunOptions o;
    o.record_console = false;
    const sim::RunResult r = sim::run_scenario(sc, o);
    ASSERT_GE(r.released_s, 0);
    const auto lin = sim::released_tilt_response(sc.robot, ControlLaw{}, 5 * kDeg, 1.5, 1e-3);
    ASSERT_EQ(lin.size(), 1500u);
    size_t first = 0;
    while (first < r.samples.size() && r.samples[first].t_s < r.released_s - 1e-9) ++first;
    ASSERT_GE(r.samples.size(), first + lin.size());
    double worst = 0, at = 0;
    for (size_t k = 0; k < lin.size(); ++k) {
        const double d = std::fabs(r.samples[first + k].pitch_deg - lin[k] / kDeg);
        if (d > worst) worst = d, at = static_cast<double>(k) * 1e-3;
    }
    EXPECT_LT(worst, 0.04) << "deg, at " << at << " s after release";
}

// The robot as it is, at the battery the analysis says it stops holding a tilt: a little
// above it a run holds, a little below it falls.
TEST(Stability, AsItIsBoundFollowsRuns) {
    const sim::StabilityReport rep = sim::analyse_stability(RobotParams{});
    ASSERT_FALSE(rep.params.empty());
    const auto& battery = rep.params.front();
    ASSERT_TRUE(battery.robot_low.found);
    for (auto [factor, holds] : {std::pair{1.03, true}, {0.97, false}}) {
        sim::Scenario sc;
        sc.duration_s = 26;
        sc.tilt_deg = 1;
        sc.sensor = sim::SensorKind::Ideal;
        sc.robot.battery_v = battery.robot_low.value * factor;
        sim::RunOptions o;
        o.record_console = false;
        o.record_samples = false;
        const sim::RunResult r = sim::run_scenario(sc, o);
        EXPECT_EQ(r.fell_at_s < 0, holds) << sc.robot.battery_v << " V";
    }
}

TEST(Stability, DefaultRobotBalances) {
    const sim::ClosedLoop cl = sim::close_loop(RobotParams{});
    ASSERT_TRUE(cl.finite);
    EXPECT_TRUE(cl.stable()) << "spectral radius " << cl.radius;
    // The open loop falls: the law is what holds it.
    const sim::LinearPlant pl = sim::linearise(RobotParams{});
    Eigen::EigenSolver<Eigen::MatrixXd> es(Eigen::MatrixXd(pl.A), false);
    EXPECT_GT(es.eigenvalues().real().maxCoeff(), 1.0);
}

// Each robot alone, the others at their defaults: on which side of its boundary it lies.
TEST(Stability, RobotsBeyondABoundaryDoNotBalance) {
    struct Case {
        const char* name;
        double value;
        bool balances;
    };
    const std::vector<Case> cases = {
        {"battery", 10, true},          {"battery", 8, false},           {"resistance", 10, true},
        {"resistance", 20, false},      {"com_height", 0.3, true},       {"com_height", 0.5, false},
        {"counts_per_rev", 2000, true}, {"counts_per_rev", 1000, false}, {"ke", 0.1, false},
        {"gear_ratio", 100, false},
    };
    for (const auto& c : cases) {
        RobotParams p;
        if (std::string(c.name) == "battery")
            p.battery_v = c.value;
        else
            p.*(sim::find_robot_param(c.name)->field) = c.value;
        EXPECT_EQ(sim::close_loop(p).stable(), c.balances) << c.name << " = " << c.value;
    }
    // And the report's boundary is where the loop turns.
    const sim::StabilityReport r = sim::analyse_stability(RobotParams{});
    ASSERT_FALSE(r.params.empty());
    const auto& battery = r.params.front();
    ASSERT_EQ(battery.name, "battery");
    ASSERT_FALSE(battery.low_is_edge);
    for (auto [volts, balances] :
         {std::pair{battery.low * 1.01, true}, {battery.low * 0.99, false}}) {
        RobotParams p;
        p.battery_v = volts;
        EXPECT_EQ(sim::close_loop(p).stable(), balances) << volts << " V";
    }
}

// The law as the analysis states it, against the firmware's control cycle run on the board:
// the same pitches and encoder counts in, the commands the motor lines and compare registers
// carry out, to within the firmware's truncations to whole counts.
class StatedLawTest : public FirmwareTest {
  protected:
    void SetUp() override { boot(); }
    // The signed command the H-bridge inputs carry: + with IN1 low and IN2 high.
    double command(uint32_t in1, uint32_t in2, uint32_t ccr) {
        EXPECT_NE(in1, in2) << "a motor not driven";
        return in2 ? static_cast<double>(ccr) : -static_cast<double>(ccr);
    }
};

TEST_F(StatedLawTest, MatchesTheFirmwaresControlCycle) {
    struct Step {
        float pitch;
        int tim4, tim2;  // counts since the last cycle as the timers hold them
    };
    const std::vector<Step> steps = {{0.3f, -5, 4},  {0.5f, 3, -2}, {0.2f, 0, 6},  {-0.1f, 2, 0},
                                     {-0.4f, -3, 1}, {0.0f, 7, -6}, {0.25f, 0, 3}, {0.25f, 4, 4}};
    const ControlLaw law;
    ControlLaw::Memory mem;
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        script_pitch(s.pitch);
        set_reg(kTim4 + 0x24, static_cast<uint16_t>(s.tim4));  // CNT
        set_reg(kTim2 + 0x24, static_cast<uint16_t>(s.tim2));
        sample();
        const auto expected = law.step(mem, s.pitch, s.tim4, s.tim2);
        const auto lines = motor_lines();
        const double left = command(lines[0], lines[1], reg(kTim3Ccr4));
        const double right = command(lines[2], lines[3], reg(kTim3Ccr3));
        ASSERT_LT(std::fabs(expected[0]), law.limit) << "cycle " << i << ": keep off the clamp";
        ASSERT_LT(std::fabs(expected[1]), law.limit) << "cycle " << i << ": keep off the clamp";
        EXPECT_NEAR(left, expected[0], 2.5) << "cycle " << i;
        EXPECT_NEAR(right, expected[1], 2.5) << "cycle " << i;
    }
}

// The command's analysis: exit status by case, and never a number that is not one, even at
// the ends of every parameter's range.
int analyse(const RobotParams& p, std::string* text) {
    tool::Options o;
    o.scenario.robot = p;
    std::FILE* f = std::tmpfile();
    const int status = tool::run_analysis(o, f);
    std::rewind(f);
    text->clear();
    for (int ch; (ch = std::fgetc(f)) != EOF;) text->push_back(static_cast<char>(ch));
    std::fclose(f);
    return status;
}

bool has_non_number(const std::string& text) {
    for (const char* bad : {"nan", "NaN", "NAN", "inf ", "inf\n", "-inf", "INF"})
        if (text.find(bad) != std::string::npos) return true;
    return false;
}

TEST(StabilityCommand, ExitStatusSaysWhetherTheRobotBalances) {
    std::string text;
    EXPECT_EQ(analyse(RobotParams{}, &text), tool::kExitOk) << text;
    EXPECT_NE(text.find("closed loop: stable"), std::string::npos) << text;
    RobotParams weak;
    weak.battery_v = 5;
    EXPECT_EQ(analyse(weak, &text), tool::kExitUnstable) << text;
    EXPECT_NE(text.find("cannot hold"), std::string::npos) << text;
}

// Both ends of one range (the battery's or a parameter's), each analysed on a thread of its
// own: one case per range, so that each runs as a test of its own.
class RangeEndsTest : public ::testing::TestWithParam<std::string> {};

TEST_P(RangeEndsTest, NoNonNumber) {
    std::vector<std::pair<std::string, RobotParams>> robots;
    const sim::RobotParamInfo* info = sim::find_robot_param(GetParam());
    const double lo = info ? info->min : 0.0, hi = info ? info->max : 25.2;
    for (double v : {lo, hi}) {
        RobotParams p;
        (info ? p.*(info->field) : p.battery_v) = v;
        robots.emplace_back(GetParam() + " " + std::to_string(v), p);
    }
    struct Result {
        int status;
        std::string text;
    };
    std::vector<std::future<Result>> results;
    for (const auto& robot : robots)
        results.push_back(std::async(std::launch::async, [p = robot.second] {
            Result r;
            r.status = analyse(p, &r.text);
            return r;
        }));
    for (size_t i = 0; i < robots.size(); ++i) {
        const std::string& what = robots[i].first;
        const auto [status, text] = results[i].get();
        EXPECT_TRUE(status == tool::kExitOk || status == tool::kExitUnstable ||
                    status == tool::kExitSimFailed)
            << what << ": " << status;
        EXPECT_FALSE(has_non_number(text)) << what << ":\n" << text;
    }
}

std::vector<std::string> range_names() {
    std::vector<std::string> names = {"battery"};
    for (const auto& info : sim::robot_param_table()) names.emplace_back(info.name);
    return names;
}

INSTANTIATE_TEST_SUITE_P(StabilityCommand, RangeEndsTest, ::testing::ValuesIn(range_names()),
                         [](const auto& i) { return i.param; });

}  // namespace
}  // namespace vardo::test
