// What the sensor's parameters do to the attitude the firmware gets, seen as a logic analyser
// on the bus sees it: the quaternion of every packet the firmware reads, against the robot's
// true pitch. And the ideal sensor: the truth, to the packet's quantisation.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/mpu6050/i2c_monitor.h"
#include "sim/robot/robot.h"
#include "sim/run/run.h"
#include "tests/packet_reads.h"

namespace vardo::sim {
namespace {

constexpr double kRadToDeg = 180 / std::numbers::pi;

// A packet the firmware read, as the bus shows it: when the read began and its pitch.
struct PacketRead {
    double at_s;
    double pitch_deg;
};

std::vector<PacketRead> packet_reads(const std::vector<I2cEvent>& ev) {
    std::vector<PacketRead> out;
    for (const auto& p : vardo::test::packet_reads(ev))
        out.push_back({seconds(p.start), p.pitch_rad * kRadToDeg});
    return out;
}

// A run with the bus watched: each packet's pitch less the true pitch of the moment its read
// began (the packet is at most one sample period old; the robot turns little in that time).
struct Watched {
    RunResult result;
    std::vector<PacketRead> reads;
    std::vector<double> error_at_read;  // packet pitch - true pitch, per read

    // The error's mean and standard deviation over reads from `from` to `to` seconds.
    double mean(double from, double to) const { return stat(from, to, false); }
    double stddev(double from, double to) const { return stat(from, to, true); }
    double stat(double from, double to, bool sd) const {
        double n = 0, s = 0, s2 = 0;
        for (size_t i = 0; i < reads.size(); ++i) {
            if (reads[i].at_s < from || reads[i].at_s >= to) continue;
            n += 1;
            s += error_at_read[i];
            s2 += error_at_read[i] * error_at_read[i];
        }
        EXPECT_GT(n, 10) << "packets between " << from << " and " << to << " s";
        const double m = s / n;
        return sd ? std::sqrt(std::max(0.0, s2 / n - m * m)) : m;
    }
};

Watched watch(const Scenario& sc) {
    Watched w;
    // The monitor goes with the run's board; what it saw stays.
    std::unique_ptr<I2cMonitor> bus;
    std::optional<std::vector<I2cEvent>> seen;
    RunOptions o;
    o.on_start = [&bus](Board& b) {
        bus = std::make_unique<I2cMonitor>(b, PinId{PB, 8}, PinId{PB, 9});
    };
    o.on_end = [&](Board&) {
        seen = bus->events();
        bus.reset();
    };
    w.result = run_scenario(sc, o);
    EXPECT_FALSE(w.result.failure) << w.result.reason;
    if (!seen) return w;
    w.reads = packet_reads(*seen);
    const std::vector<Sample>& s = w.result.samples;  // one a millisecond, at its end
    for (const PacketRead& p : w.reads) {
        size_t k = std::min(s.size() - 1, static_cast<size_t>(std::max(0.0, p.at_s * 1000 - 1)));
        w.error_at_read.push_back(p.pitch_deg - s[k].pitch_deg);
    }
    return w;
}

Scenario with(double duration, std::function<void(RobotParams&)> set = {}) {
    Scenario sc;
    sc.duration_s = duration;
    if (set) set(sc.robot);
    return sc;
}

// ---- the ideal sensor ------------------------------------------------------------------------

// Held at a known tilt, the robot's packets hold that tilt to the quaternion's quantisation,
// and the firmware's telemetry shows it (the firmware's own degree factor, 57.3, included).
TEST(SensorFusion, IdealSensorGivesTheTruePitchToTheQuantisation) {
    for (double tilt : {-20.0, 0.0, 7.5, 35.0}) {
        SCOPED_TRACE(tilt);
        Scenario sc = with(2.6);
        sc.tilt_deg = tilt;
        sc.release_s = 100;  // held throughout
        sc.sensor = SensorKind::Ideal;
        Watched w = watch(sc);
        ASSERT_GT(w.reads.size(), 100u);
        for (const PacketRead& p : w.reads) ASSERT_NEAR(p.pitch_deg, tilt, 1e-6) << p.at_s;

        const std::string text = w.result.console_text();
        const size_t at = text.find("Angle_Balance=");
        ASSERT_NE(at, std::string::npos);
        const double shown = std::strtod(text.c_str() + at + 14, nullptr);
        EXPECT_NEAR(shown, tilt / kRadToDeg * 57.3, 1e-4);

        // The modelled sensor, same tilt and seed: off by its offsets and noise.
        sc.sensor = SensorKind::Modelled;
        Watched m = watch(sc);
        EXPECT_GT(m.stddev(1.6, 2.6), 1e-3);
    }
}

// While balancing, the ideal sensor's packets follow the truth within what the robot turns
// between a packet's sample and its read; the modelled one lags and errs more.
TEST(SensorFusion, IdealSensorFollowsTheTruthWhileBalancing) {
    Scenario sc = with(5);
    sc.sensor = SensorKind::Ideal;
    Watched ideal = watch(sc);
    EXPECT_LT(std::fabs(ideal.mean(2.5, 5)), 0.01);
    EXPECT_LT(ideal.stddev(2.5, 5), 0.01);
    Watched modelled = watch(with(5));
    EXPECT_GT(modelled.stddev(2.5, 5), 3 * ideal.stddev(2.5, 5));
}

// ---- each parameter, in the direction expected ----------------------------------------------

// Held still at 5 degrees from power-on (the motion processor starts at about 1.45 s), so
// that nothing but the sensor moves the angle the firmware reads.
Scenario held(double duration, std::function<void(RobotParams&)> set = {}) {
    Scenario sc = with(duration, std::move(set));
    sc.release_s = 100;
    return sc;
}

const Watched& held_reference() {
    static const Watched w = watch(held(6));
    return w;
}

// The shift of the mean error over 5..6 s against the default sensor's. A zero-rate output
// the firmware does not take out becomes an offset of the same sign, growing towards
// bias / gain; a zero-g output along the forward axis reads as leaning back by its angle.
TEST(SensorFusion, EachOffsetShiftsTheAngleTheWayItShould) {
    struct Case {
        const char* what;
        std::function<void(RobotParams&)> set;
        double low, high;  // degrees
    };
    const double lean_back = -std::asin(0.05) * kRadToDeg;  // 2.87 degrees
    const Case cases[] = {
        {"tilt offset +1 deg", [](RobotParams& p) { p.tilt_offset_deg = 1; }, 0.998, 1.002},
        {"tilt offset -1 deg", [](RobotParams& p) { p.tilt_offset_deg = -1; }, -1.002, -0.998},
        // 2 deg * (1 - exp(-0.5/s * ~4 s))
        {"gyro +1 deg/s", [](RobotParams& p) { p.gyro_bias_dps = 1; }, 1.5, 2.0},
        {"gyro -1 deg/s", [](RobotParams& p) { p.gyro_bias_dps = -1; }, -2.0, -1.5},
        {"gyro +1 deg/s, gain 2/s",
         [](RobotParams& p) {
             p.gyro_bias_dps = 1;
             p.fusion_gain = 2;
         },
         0.45, 0.55},
        {"gyro +1 deg/s, no gain",
         [](RobotParams& p) {
             p.gyro_bias_dps = 1;
             p.fusion_gain = 0;
         },
         3.5, 5},
        {"accel +50 mg", [](RobotParams& p) { p.accel_offset_mg = 50; }, 0.95 * lean_back,
         0.8 * lean_back},
        {"accel -50 mg", [](RobotParams& p) { p.accel_offset_mg = -50; }, -0.8 * lean_back,
         -0.95 * lean_back},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Watched w = watch(held(6, c.set));
        const double shift = w.mean(5, 6) - held_reference().mean(5, 6);
        EXPECT_GT(shift, c.low);
        EXPECT_LT(shift, c.high);
    }
}

TEST(SensorFusion, GyroDriftGrowsTheOffsetWithTime) {
    Watched w = watch(held(6, [](RobotParams& p) { p.gyro_drift_dps_min = 30; }));
    const double early = w.mean(2.5, 3.5) - held_reference().mean(2.5, 3.5);
    const double late = w.mean(5, 6) - held_reference().mean(5, 6);
    EXPECT_GT(early, 0.2);
    EXPECT_GT(late, early + 0.5);
}

TEST(SensorFusion, MoreNoiseMoreScatter) {
    struct Case {
        const char* what;
        std::function<void(RobotParams&)> set;
    };
    const Case cases[] = {
        {"quaternion noise", [](RobotParams& p) { p.fusion_noise_deg = 0.1; }},
        {"gyro noise density", [](RobotParams& p) { p.gyro_noise_density = 0.1; }},
        {"accel noise density", [](RobotParams& p) { p.accel_noise_density = 5000; }},
        {"attitude noise", [](RobotParams& p) { p.pitch_noise_deg = 0.2; }},
    };
    const double base = held_reference().stddev(3, 6);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Watched w = watch(held(6, c.set));
        EXPECT_GT(w.stddev(3, 6), 1.5 * base) << "default " << base;
    }
}

}  // namespace
}  // namespace vardo::sim
