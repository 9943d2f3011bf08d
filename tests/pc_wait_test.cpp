// The PC build does the firmware's microsecond delay whole wherever nothing else can happen
// during it, and makes the sensor bus's transfers in place of the firmware's, their
// primitives whole where it can (--exact runs the firmware's own code access by access): a
// run must not change by a bit, neither in what the robot and the console do nor in the
// board's time, counts and time charge.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>
#include <filesystem>
#include <string>

#include "sim/firmware/cycle_charge.h"
#include "sim/mcu/peripherals.h"
#include "sim/firmware/firmware.h"
#include "sim/run/rig.h"
#include "sim/run/run.h"
#include "sim/run/sensor_faults.h"
#include "tests/exact_files.h"

namespace vardo {
namespace {

struct Outcome {
    sim::RunResult run;
    sim::Ticks end = 0;
    sim::Stats stats;
    uint32_t systick[3] = {};  // CTRL, LOAD, VAL as the bus reads them at the end
    sim::ChargeFigures charge;
    uint64_t whole = 0;       // delays done whole
    uint64_t transfers = 0;   // bus transfers made in place
    uint64_t primitives = 0;  // of their primitives, those made whole
};

Outcome run(const sim::Scenario& sc, bool whole) {
    Outcome out;
    sim::set_whole_waits(whole);
    sim::reset_charge_figures();
    const uint64_t before = sim::whole_waits_done(), transfers = sim::bus_transfers_in_place(),
                   primitives = sim::bus_primitives_done_whole();
    sim::RunOptions o;
    o.on_end = [&out](sim::Board& b) {
        out.end = b.now();
        out.stats = b.stats();
        for (int i = 0; i < 3; ++i) out.systick[i] = b.read(0xE000E010u + 4u * i, 4);
    };
    out.run = sim::run_scenario(sc, o);
    out.charge = sim::charge_figures();
    out.whole = sim::whole_waits_done() - before;
    out.transfers = sim::bus_transfers_in_place() - transfers;
    out.primitives = sim::bus_primitives_done_whole() - primitives;
    sim::set_whole_waits(true);
    return out;
}

bool same_sample(const sim::Sample& a, const sim::Sample& b) {
    return std::memcmp(&a.t_s, &b.t_s, offsetof(sim::Sample, held) - offsetof(sim::Sample, t_s)) ==
               0 &&
           a.held == b.held && a.fallen == b.fallen;
}

// Onto less than one cycle owed, a segment is paid without converting: the same cycles and
// the same rest, bit for bit, as the charge's own arithmetic, including where the sum rounds
// up to the next whole cycle.
TEST(PcWholeWait, PaysAsTheChargeDoes) {
    std::vector<double> owed = {0.0,
                                std::ldexp(1.0, -1074),
                                std::ldexp(1.0, -60),
                                0.1,
                                1.0 / 3,
                                0.5,
                                std::nextafter(0.5, 0.0),
                                std::nextafter(1.0, 0.0),
                                1.0 - std::ldexp(1.0, -50),
                                1.0 - std::ldexp(1.0, -30)};
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> frac(0.0, 1.0);
    for (int i = 0; i < 2000; ++i) owed.push_back(frac(rng));
    int rounded_up = 0;
    std::vector<double> costs = {
        0.0,         1.0,      2.0,           3.0,       6.0,          9.0,
        12.0,        18.0,     1000.0,        1048577.0, 0.5,          0.1,
        6.0247,      37.0 / 3, 1.0 - 0x1p-52, 1e-9,      2147483647.5, 0x1p31 - 0x1p-21,
        2147483648.0};
    for (int i = 0; i < 200; ++i) costs.push_back(frac(rng) * 64);
    for (double c : costs) {
        for (double x : owed) {
            double a = x, b = x;
            const int64_t paid = sim::pay_cycles(a, c),
                          fast = sim::pay_owing_under_one(b, c, sim::floor_for_paying(c));
            ASSERT_EQ(fast, paid) << "owed " << x << " + " << c;
            ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "owed " << x << " + " << c;
            rounded_up += paid > static_cast<int64_t>(std::floor(static_cast<long double>(x) + c));
        }
    }
    EXPECT_GT(rounded_up, 0) << "no case where the sum rounds up to the next cycle";
}

struct Case {
    const char* name;
    double duration, tilt;
    const char* fault;  // "" for none
    double fault_at;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class PcWholeWait : public ::testing::TestWithParam<Case> {};

TEST_P(PcWholeWait, ChangesNothingInTheRun) {
    const Case& c = GetParam();
    sim::Scenario sc;
    sc.duration_s = c.duration;
    sc.tilt_deg = c.tilt;
    if (*c.fault) {
        std::string e;
        auto f = sim::SensorFault::parse(c.fault, &e);
        ASSERT_TRUE(f) << e;
        sc.faults.push_back({*f, c.fault_at});
    }
    const Outcome exact = run(sc, false), whole = run(sc, true);
    EXPECT_EQ(exact.whole, 0u);
    EXPECT_EQ(exact.transfers, 0u);
    EXPECT_GT(whole.whole, 1000u) << "the delays were not done whole";
    EXPECT_GT(whole.transfers, 10u) << "the bus transfers were not made in place";
    EXPECT_GT(whole.primitives, 0u) << "no bus primitive made whole";

    EXPECT_EQ(whole.end, exact.end);
    EXPECT_EQ(whole.run.reason, exact.run.reason);
    EXPECT_EQ(whole.run.cycles, exact.run.cycles);
    EXPECT_EQ(whole.run.resets, exact.run.resets);
    EXPECT_EQ(whole.stats.reads, exact.stats.reads);
    EXPECT_EQ(whole.stats.writes, exact.stats.writes);
    EXPECT_EQ(whole.stats.exceptions_taken, exact.stats.exceptions_taken);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(whole.systick[i], exact.systick[i]) << "register " << i;
    EXPECT_EQ(whole.charge.events, exact.charge.events);
    EXPECT_EQ(whole.charge.exact, exact.charge.exact);
    EXPECT_EQ(whole.charge.function, exact.charge.function);
    EXPECT_EQ(whole.charge.coarse, exact.charge.coarse);
    ASSERT_EQ(whole.run.console.size(), exact.run.console.size());
    for (size_t i = 0; i < exact.run.console.size(); ++i) {
        ASSERT_EQ(whole.run.console[i].at, exact.run.console[i].at) << "console byte " << i;
        ASSERT_EQ(whole.run.console[i].value, exact.run.console[i].value) << "console byte " << i;
    }
    ASSERT_EQ(whole.run.samples.size(), exact.run.samples.size());
    for (size_t i = 0; i < exact.run.samples.size(); ++i)
        ASSERT_TRUE(same_sample(whole.run.samples[i], exact.run.samples[i]))
            << "sample at " << exact.run.samples[i].t_s << " s";
}

INSTANTIATE_TEST_SUITE_P(Runs, PcWholeWait,
                         ::testing::Values(Case{"balance", 2.5, 5, "", 0},
                                           Case{"falls", 2.5, 35, "", 0},
                                           Case{"nack_in_boot", 1.5, 5, "nack=3", 0.15},
                                           Case{"no_sensor", 1.0, 5, "absent", 0}),
                         [](const ::testing::TestParamInfo<Case>& i) {
                             return std::string(i.param.name);
                         });

// The transfers made in place are written from the firmware's bus code as it is: where that
// code changes, they are no longer used (the runs still right, only slower) until they are
// made to match it again.
TEST(PcBusInPlace, WrittenFromTheFirmwaresBusCodeAsItIs) {
    EXPECT_TRUE(sim::bus_code_as_written())
        << "firmware/HARDWARE/IIC changed: make sim/firmware/bus_transfer.cpp do what it does "
           "again, then put the files' new digests there (kWrittenFrom)";
}

// A run that ends inside a delay ends at the same moment with every access counted alike:
// the end of a run cuts a delay short as it cuts the firmware's own accesses (the robot's
// steps are a millisecond apart, so most ends fall between board events).
TEST(PcWholeWait, EndsARunWhereTheFirmwareWould) {
    struct End {
        sim::Ticks at;
        sim::Stats stats;
        sim::Ticks systick_started;
        uint32_t systick[3];
        sim::Board::BusyWait busy_wait;
    };
    auto run_to = [](sim::Ticks until, bool whole) {
        sim::set_whole_waits(whole);
        sim::Rig rig;
        sim::bind_firmware(rig.board);
        const sim::Board::Result r = rig.board.run(sim::firmware_main, until);
        sim::set_whole_waits(true);
        End e{r.end, rig.board.stats(), 0, {}, rig.board.busy_wait()};
        for (int i = 0; i < 3; ++i) e.systick[i] = rig.board.read(0xE000E010u + 4u * i, 4);
        return e;
    };
    const uint64_t before = sim::whole_waits_done();
    // Odd moments from the sensor's bring-up to the balancing's control cycles, some inside
    // the sensor bus's transfers.
    std::vector<sim::Ticks> ends = {sim::us(4321) + 7,
                                    sim::ms(187) + 3,
                                    sim::ms(1650) + 13,
                                    sim::ms(1700) + sim::us(123) + 1,
                                    sim::ms(1703) + sim::us(77) + 5,
                                    sim::ms(1711) + sim::us(401) + 2,
                                    sim::ms(1722) + sim::us(999)};
    // Every 13 microseconds and a bit through a control cycle's read-out.
    for (int k = 0; k < 40; ++k) ends.push_back(sim::ms(1705) + sim::us(13 * k) + 1 + k % 5);
    for (sim::Ticks until : ends) {
        SCOPED_TRACE(until);
        const End exact = run_to(until, false), whole = run_to(until, true);
        EXPECT_EQ(whole.at, exact.at);
        EXPECT_EQ(whole.stats.reads, exact.stats.reads);
        EXPECT_EQ(whole.stats.writes, exact.stats.writes);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(whole.systick[i], exact.systick[i]);
        EXPECT_EQ(whole.busy_wait.addr, exact.busy_wait.addr);
        EXPECT_EQ(whole.busy_wait.value, exact.busy_wait.value);
        EXPECT_EQ(whole.busy_wait.since, exact.busy_wait.since);
        EXPECT_EQ(whole.busy_wait.reads, exact.busy_wait.reads);
        EXPECT_EQ(whole.busy_wait.holds_until, exact.busy_wait.holds_until);
    }
    EXPECT_GT(sim::whole_waits_done(), before);
}

// A pin model that makes something happen in the middle of a bus primitive (here an
// interrupt requested at an SCL edge, at once or a few microseconds later) meets the firmware's
// accesses and the board as it would without the primitive done whole: the handler runs at
// the same moments and the run goes on the same.
TEST(PcBusInPlace, AnInterruptAPinModelRequestsIsTakenWhereTheFirmwareWouldTakeIt) {
    struct Outcome {
        std::vector<sim::Ticks> taken;
        std::vector<sim::Board::BusyWait> seen;  // by the requests, as they come
        sim::Ticks end;
        sim::Stats stats;
        uint64_t primitives;
    };
    auto run = [](bool whole) {
        sim::set_whole_waits(whole);
        const uint64_t primitives = sim::bus_primitives_done_whole();
        sim::Rig rig;
        sim::bind_firmware(rig.board);
        Outcome out{};
        constexpr unsigned kIrq = 39;  // USART3's: the firmware leaves it alone
        rig.board.set_handler(16 + kIrq, [&] { out.taken.push_back(rig.board.now()); });
        rig.board.write(0xE000E104u, 1u << (kIrq - 32), 4);  // NVIC_ISER1
        uint64_t edges = 0;
        auto heard = rig.board.pins().subscribe(sim::PinId{sim::PB, 8}, [&](sim::PinId, bool) {
            if (++edges % 997 == 0) rig.board.set_irq_pending(kIrq);
            if (edges % 331 != 0) return;
            rig.board.events().schedule(
                rig.board.now() + (edges % 662 ? sim::us(3) : 0),
                [&] {
                    out.seen.push_back(rig.board.busy_wait());
                    rig.board.set_irq_pending(kIrq);
                },
                sim::Owner::World);
        });
        const sim::Board::Result r = rig.board.run(sim::firmware_main, sim::ms(1750));
        sim::set_whole_waits(true);
        out.end = r.end;
        out.stats = rig.board.stats();
        out.primitives = sim::bus_primitives_done_whole() - primitives;
        return out;
    };
    const Outcome exact = run(false), whole = run(true);
    EXPECT_GT(whole.primitives, 1000u);
    EXPECT_GT(exact.taken.size(), 100u);
    EXPECT_EQ(whole.taken, exact.taken);
    EXPECT_TRUE(whole.seen == exact.seen) << "the busy-wait detector differs at a request";
    EXPECT_EQ(whole.end, exact.end);
    EXPECT_EQ(whole.stats.reads, exact.stats.reads);
    EXPECT_EQ(whole.stats.writes, exact.stats.writes);
    EXPECT_EQ(whole.stats.exceptions_taken, exact.stats.exceptions_taken);
}

// Whole runs of the command: console, CSV and trace byte for byte with and without --exact.
class PcWholeWaitRun : public ::testing::TestWithParam<vardo::test::ExactScenario> {};

TEST_P(PcWholeWaitRun, GivesTheSameFilesAsEveryAccessMade) {
    const vardo::test::ExactScenario& sc = GetParam();
    vardo::test::expect_exact_gives_the_same_files(
        std::string(VARDO_BINARY_DIR) + "/pc_wait_test_" + sc.name, sc.args);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PcWholeWaitRun,
                         ::testing::ValuesIn(vardo::test::kExactScenarios),
                         vardo::test::exact_scenario_name);

}  // namespace
}  // namespace vardo
