// The firmware balancing the simulated robot on the whole sensor chain (the robot's motion,
// the MPU-6050 and its motion processor, INT on PB5, packets over the bit-banged bus): the
// start-up, staying upright, a push, a fall and a pick-up, packet faults, telemetry once a
// second with the cycle it skips, the same bytes for the same scenario.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/firmware/firmware.h"
#include "sim/mcu/peripherals.h"
#include "sim/mpu6050/i2c_monitor.h"
#include "sim/mpu6050/mpu6050.h"
#include "sim/robot/robot.h"
#include "sim/robot/sensor_mount.h"
#include "sim/board/wiring.h"
#include "sim/run/rig.h"
#include "sim/run/run.h"
#include "tests/packet_reads.h"

namespace vardo::sim {
namespace {

const std::string kStartUp =
    "mpu_set_sensor complete ......\r\n"
    "mpu_set_sensor complete ......\r\n"
    "mpu_configure_fifo complete ......\r\n"
    "mpu_set_sample_rate complete ......\r\n"
    "dmp_load_motion_driver_firmware complete ......\r\n"
    "dmp_set_orientation complete ......\r\n"
    "dmp_enable_feature complete ......\r\n"
    "dmp_set_fifo_rate complete ......\r\n"
    "mpu_set_dmp_state complete ......\r\n"
    "\xB3\xF6\xC0\xB4\xC1\xCB";

// Every value of one telemetry line ("Name=value") in the order printed.
std::vector<double> values_of(const std::string& text, const std::string& name) {
    std::vector<double> out;
    for (size_t at = text.find(name + "="); at != std::string::npos;
         at = text.find(name + "=", at + 1))
        out.push_back(std::strtod(text.c_str() + at + name.size() + 1, nullptr));
    return out;
}

// When each telemetry block began.
std::vector<double> block_starts(const RunResult& r) {
    const std::string text = r.console_text();
    std::vector<double> out;
    for (size_t at = text.find("Encoder_Left="); at != std::string::npos;
         at = text.find("Encoder_Left=", at + 1))
        out.push_back(seconds(r.console[at].at));
    return out;
}

// Times at which the firmware reset the sensor's FIFO: a write of USER_CTRL (0x6A) with
// FIFO_RESET (bit 2), as a logic analyser on the bus pins decodes it.
std::vector<double> fifo_resets(const std::vector<I2cEvent>& ev) {
    std::vector<double> out;
    for (size_t i = 0; i + 3 < ev.size(); ++i)
        if (ev[i].kind == I2cEvent::Start && ev[i + 1].kind == I2cEvent::Byte &&
            ev[i + 1].value == 0xD0 && ev[i + 2].kind == I2cEvent::Byte &&
            ev[i + 2].value == 0x6A && ev[i + 3].kind == I2cEvent::Byte && (ev[i + 3].value & 0x04))
            out.push_back(seconds(ev[i].at));
    return out;
}

// Packets the firmware read from the FIFO as a logic analyser decodes them: when the read
// ended and the pitch its quaternion gives (in the firmware's own degrees, 57.3 per radian).
struct PacketRead {
    Ticks end;
    double pitch_deg;
};
std::vector<PacketRead> packet_reads(const std::vector<I2cEvent>& ev) {
    std::vector<PacketRead> out;
    for (const auto& p : vardo::test::packet_reads(ev)) out.push_back({p.end, p.pitch_rad * 57.3});
    return out;
}

// Released from 5 degrees once the cycle runs, it stays up for 30 s: steady pitch, slow
// cruising, a telemetry block every 202 sample periods (the block's output, about 10.2 ms,
// outlasts two periods, so two cycles are skipped after each, as in the image).
TEST(RunClosedLoop, FromFiveDegreesItBalancesThirtySeconds) {
    Scenario sc;
    sc.tilt_deg = 5;
    sc.duration_s = 32;
    RunResult r = run_scenario(sc);
    ASSERT_FALSE(r.failure) << r.reason;
    const std::string text = r.console_text();
    EXPECT_EQ(text.substr(0, kStartUp.size()), kStartUp);
    EXPECT_EQ(r.resets, 0u);
    ASSERT_GT(r.boot_s, 0.5);
    EXPECT_LT(r.boot_s, 2.0);
    EXPECT_NEAR(r.released_s, r.boot_s, 0.002);
    ASSERT_GE(sc.duration_s - r.released_s, 30.0);
    EXPECT_LT(r.fell_at_s, 0) << "fell at " << r.fell_at_s;
    EXPECT_LT(r.pitch_std, 0.2);
    EXPECT_LT(r.pitch_max_abs, 1.0);
    EXPECT_LT(r.max_speed, 0.4);

    const std::vector<double> blocks = block_starts(r);
    ASSERT_GE(blocks.size(), 29u);
    EXPECT_NEAR(blocks[0] - r.boot_s, 199 * 0.005, 0.003) << "the 200th cycle prints";
    for (size_t i = 1; i < blocks.size(); ++i)
        EXPECT_NEAR(blocks[i] - blocks[i - 1], 202 * 0.005, 0.0005) << "block " << i;
    // Cycles: 200 per block, none for the skipped samples.
    const double run_s = sc.duration_s - r.boot_s;
    EXPECT_NEAR(static_cast<double>(r.cycles), run_s * 200 * 200 / 202, 2);
    std::vector<double> pitch = values_of(text, "Angle_Balance");
    ASSERT_EQ(pitch.size(), blocks.size());
    for (size_t i = 1; i < pitch.size(); ++i) EXPECT_LT(std::fabs(pitch[i]), 1.0) << i;

    // The firmware's bus breaks two datasheet timings by design and drives SDA against the
    // acknowledge for a moment; the run names those, and nothing else.
    ASSERT_EQ(r.bus_notes.timing.size(), 2u);
    const std::string first = mpu::BusTiming::name(r.bus_notes.timing[0].rule);
    const std::string second = mpu::BusTiming::name(r.bus_notes.timing[1].rule);
    EXPECT_NE(first.find("before a repeated start"), std::string::npos) << first;
    EXPECT_NE(second.find("tSU;STO"), std::string::npos) << second;
    EXPECT_GT(r.bus_notes.contention_count, 0u) << "SDA driven high against the acknowledge";
}

// A push of 0.5 N s, then a packet whose quaternion fails its check, then an overflowing
// FIFO: the firmware drops the bad packet and the overflow with a FIFO reset each, and the
// robot stays up throughout.
TEST(RunClosedLoop, SurvivesAPushACorruptPacketAndAFifoOverflow) {
    Scenario sc;
    sc.duration_s = 8;
    sc.pushes.push_back({3.0, 0.5});
    sc.faults.push_back({SensorFault::parse("corrupt").value(), 5.0});
    sc.faults.push_back({SensorFault::parse("overflow").value(), 6.5});
    // The monitor goes with the run's board; what it saw stays.
    std::unique_ptr<I2cMonitor> bus;
    std::optional<std::vector<I2cEvent>> seen;
    RunOptions o;
    o.on_start = [&bus](Board& b) {
        bus = std::make_unique<I2cMonitor>(b, wiring::kScl.pin, wiring::kSda.pin);
    };
    o.on_end = [&](Board&) {
        seen = bus->events();
        bus.reset();
    };
    std::vector<Sample> after_push;
    o.record_samples = false;
    double worst_after_push = 0;
    uint64_t cycles_at_end_of_overflow = 0;
    o.on_sample = [&](const Sample& s) {
        if (s.t_s > 3.0) worst_after_push = std::max(worst_after_push, std::fabs(s.pitch_deg));
    };
    RunResult r = run_scenario(sc, o);
    ASSERT_FALSE(r.failure) << r.reason;
    (void)cycles_at_end_of_overflow;
    EXPECT_LT(r.fell_at_s, 0) << "fell at " << r.fell_at_s;
    EXPECT_GT(worst_after_push, 1.0) << "the push moved it";
    EXPECT_LT(worst_after_push, 20.0);

    ASSERT_TRUE(seen);
    std::vector<double> resets = fifo_resets(*seen);
    auto between = [&resets](double from, double to) {
        return std::count_if(resets.begin(), resets.end(),
                             [&](double t) { return t >= from && t < to; });
    };
    EXPECT_EQ(between(r.boot_s, 5.0), 0) << "no resets while all is well";
    EXPECT_EQ(between(5.0, 5.011), 1) << "the corrupt packet, at the next cycle";
    EXPECT_EQ(between(5.011, 6.5), 0);
    EXPECT_GE(between(6.5, 6.511), 1) << "the overflow, at the next cycle";
    EXPECT_EQ(between(6.6, 8.0), 0) << "and then packets again";
    // Once past the overflow the cycle runs at the sensor's rate again.
    EXPECT_NEAR(static_cast<double>(r.cycles), (8.0 - r.boot_s) * 200 * 200 / 202, 6);
}

// The robot with the whole sensor chain, for scenarios that handle the robot (pick it up).
// Time a cycle takes from the end of its packet read to setting the motor lines: the second
// read-out of odd cycles, the wheel counts and the arithmetic.
constexpr Ticks kCycleWork = us(2500);

struct ClosedLoop {
    Rig rig;
    Board& b = rig.board;
    Robot& robot = *rig.robot;
    std::unique_ptr<FirmwareTarget> fw = linked_firmware();
    explicit ClosedLoop(double tilt) {
        robot.hold(tilt);
        rig.bind(*fw);
    }
    bool line(const wiring::Line& l) { return b.pins().level(l.pin); }
    bool all_lines_low() {
        for (const auto& m : wiring::kMotors)
            if (line(m.in1) || line(m.in2)) return false;
        return true;
    }
    bool both_driven() {
        for (const auto& m : wiring::kMotors)
            if (line(m.in1) == line(m.in2)) return false;
        return true;
    }
};

// Pushed over: in the cycle whose packet first says beyond 40 degrees, all four direction
// lines (PB12..PB15) go low; set upright again, the motors are driven again in the cycle whose
// packet says within 40 degrees.
TEST(RunClosedLoop, BeyondFortyDegreesTheMotorsStopAndComeBackWhenSetUpright) {
    ClosedLoop c(5);
    I2cMonitor bus(c.b, wiring::kScl.pin, wiring::kSda.pin);
    c.robot.push(ms(2500), 2.5);
    ASSERT_FALSE(c.b.run(firmware_main, ms(2400)).failure);
    ASSERT_NE(c.robot.released_at(), kNever);
    EXPECT_TRUE(c.both_driven()) << "balancing";
    bus.clear();
    // Look at the lines every 100 us until the packets say it has tipped over.
    std::vector<std::pair<Ticks, bool>> low;  // (time, all four lines low)
    auto watch = [&](Ticks from, Ticks to) {
        for (Ticks t = from; t <= to; t += us(100)) {
            c.b.run_until(t);
            low.emplace_back(t, c.all_lines_low());
        }
    };
    auto first_packet = [&](auto pred) -> Ticks {
        for (const PacketRead& p : packet_reads(bus.events()))
            if (pred(p.pitch_deg)) return p.end;
        return kNever;
    };
    auto lines_low_at = [&](Ticks t) {
        for (const auto& [at, l] : low)
            if (at >= t) return l;
        return false;
    };
    watch(ms(2400), ms(3200));
    const Ticks tipped = first_packet([](double p) { return std::fabs(p) > 40; });
    ASSERT_NE(tipped, kNever) << "the push tipped it over";
    EXPECT_FALSE(lines_low_at(tipped - ms(6))) << "driven while the packets said upright";
    EXPECT_TRUE(lines_low_at(tipped + kCycleWork)) << "lines PB12..PB15 in that cycle";
    EXPECT_TRUE(c.robot.fallen());
    EXPECT_EQ(c.robot.drive(0).mode, MotorDrive::Coast);
    EXPECT_EQ(c.robot.drive(1).mode, MotorDrive::Coast);

    c.robot.set_upright(0);
    bus.clear();
    low.clear();
    const Ticks set_up = c.b.now();
    watch(set_up, set_up + ms(100));
    const Ticks back = first_packet([](double p) { return std::fabs(p) <= 40; });
    ASSERT_NE(back, kNever);
    EXPECT_LE(back - set_up, ms(6)) << "the next packet already says upright";
    EXPECT_FALSE(lines_low_at(back + kCycleWork)) << "driven again in that cycle";
}

TEST(RunScenario, SameScenarioSameBytesAndTheSeedChangesThem) {
    Scenario o;
    o.duration_s = 2.7;
    RunResult a = run_scenario(o);
    RunResult again = run_scenario(o);
    o.seed = 2;
    RunResult other = run_scenario(o);
    ASSERT_FALSE(a.failure) << a.reason;
    EXPECT_EQ(a.cycles, again.cycles);
    EXPECT_EQ(a.console_text(), again.console_text());
    EXPECT_EQ(a.pitch_std, again.pitch_std);
    EXPECT_NE(a.console_text(), other.console_text());
    EXPECT_GT(a.cycles, 200u);  // ~200 a second once the cycle runs
}

TEST(RunScenario, ARunThatEndsBeforeTheControlCycleStartsNeverReleasesTheRobot) {
    Scenario o;
    o.duration_s = 0.01;
    RunResult s = run_scenario(o);
    EXPECT_FALSE(s.failure) << s.reason;
    EXPECT_LT(s.released_s, 0);
    EXPECT_LT(s.boot_s, 0);
    EXPECT_EQ(s.cycles, 0u);
}

}  // namespace
}  // namespace vardo::sim
