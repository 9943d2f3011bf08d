// Speed of the host simulation on the whole sensor chain: the firmware boots on the MPU-6050
// model (device reset, self-test, the motion processor's program loaded over the bit-banged
// bus) and balances the simulated robot for 60 simulated seconds, every packet fetched over
// the bus. Printed: simulated seconds per wall second with and without the boot, and the
// control cycle's own duration in virtual time (cycles that read the sensor twice, once, and
// the one that prints the telemetry block) against the 5 ms sample period.
//   sim_speed [runs] [seconds]   (default 3 runs of 60 s; the median is the figure)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sim/board/wiring.h"
#include "sim/firmware/cycle_charge.h"
#include "sim/firmware/firmware.h"
#include "sim/mcu/peripherals.h"
#include "sim/run/rig.h"

int EXTI9_5_IRQHandler(void);

namespace {

using namespace vardo::sim;
using Clock = std::chrono::steady_clock;

struct Durations {
    std::vector<double> odd, even, printing;  // microseconds of virtual time
};

struct Figures {
    double sim_s = 0, wall_s = 0, boot_sim_s = -1, boot_wall_s = 0;
    bool fell = false;
    uint64_t cycles = 0;
    uint64_t accesses = 0;       // register reads and writes of the firmware
    uint64_t charge_events = 0;  // accesses, calls and returns the time charge followed
    // Microsecond delays done whole, and the accesses, calls and returns they stand for.
    uint64_t whole_waits = 0, whole_wait_accesses = 0;
    // The sensor bus's transfers made in place, and of their primitives those made whole.
    uint64_t transfers = 0, primitives = 0;
    Durations d;
};

Figures run_once(double seconds_after_boot) {
    Figures f;
    Rig rig;
    Board& board = rig.board;
    board.usart1().record(true);  // which cycles print
    rig.robot->hold(5);
    bind_firmware(board);
    reset_charge_figures();
    const uint64_t waits0 = whole_waits_done(), wait_accesses0 = whole_wait_accesses(),
                   transfers0 = bus_transfers_in_place(), primitives0 = bus_primitives_done_whole();
    const auto wall0 = Clock::now();
    auto wall = [&] { return std::chrono::duration<double>(Clock::now() - wall0).count(); };
    bool odd = false;
    // The control cycle's handler, timed: its entry as the rig sees it, then the firmware's.
    board.set_handler(wiring::exception(wiring::kSensorIrq), [&] {
        if (!rig.enter_handler()) {
            EXTI9_5_IRQHandler();
            return;
        }
        if (f.cycles++ == 0) {
            f.boot_sim_s = seconds(board.now());
            f.boot_wall_s = wall();
        }
        odd = !odd;
        const size_t sent = board.usart1().sent().size();
        const Ticks start = board.now();
        EXTI9_5_IRQHandler();
        const double us_taken = static_cast<double>(board.now() - start) / kTicksPerUs;
        if (board.usart1().sent().size() != sent)
            f.d.printing.push_back(us_taken);
        else
            (odd ? f.d.odd : f.d.even).push_back(us_taken);
    });
    Board::Result r = board.run(
        firmware_main, ms(1500) + static_cast<Ticks>(seconds_after_boot * kTicksPerSecond));
    f.wall_s = wall();
    f.sim_s = seconds(r.end);
    f.fell = rig.robot->fallen() || r.failure;
    f.accesses = board.stats().reads + board.stats().writes;
    f.charge_events = charge_figures().events;
    f.whole_waits = whole_waits_done() - waits0;
    f.whole_wait_accesses = whole_wait_accesses() - wait_accesses0;
    f.transfers = bus_transfers_in_place() - transfers0;
    f.primitives = bus_primitives_done_whole() - primitives0;
    return f;
}

// The charge's own dependent chain on this machine, in ns a step: what is owed grows by a
// segment's cycles and, at an access, gives up its whole cycles to the clock. Kept in memory
// between steps, as between the charge's calls.
struct ChainCost {
    double access_ns = 0, call_ns = 0;
    double wait_ns = 0;  // a microsecond delay done whole: two calls, then its payments
};
ChainCost chain_cost() {
    static volatile double owed;
    static volatile int64_t clock;
    const double costs[4] = {37.25, 12.5, 3.0625, 41.875};
    constexpr int kSteps = 20'000'000;
    auto time = [&](bool pay) {
        owed = 0;
        const auto t0 = Clock::now();
        for (int i = 0; i < kSteps; ++i) {
            double o = owed + costs[i & 3];
            if (pay) {
                const auto whole = static_cast<int64_t>(o);
                o -= static_cast<double>(whole);
                clock = clock + whole;
            }
            owed = o;
        }
        return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kSteps;
    };
    // The delay's usual segments: the calls', then the LOAD write's, then the reads' and the
    // write's after them (whole cycles; the others cost none).
    auto wait = [&] {
        owed = 0;
        const auto t0 = Clock::now();
        for (int i = 0; i < kSteps / 4; ++i) {
            double o = owed + costs[i & 3];
            o += 12.0;
            int64_t c = pay_cycles(o, 18.0);
            c += pay_owing_under_one(o, 9.0, 9.0);
            c += pay_owing_under_one(o, 9.0, 9.0);
            c += pay_owing_under_one(o, 6.0, 6.0);
            clock = clock + c;
            owed = o;
        }
        return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / (kSteps / 4);
    };
    return {time(true), time(false), wait()};
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
double max_of(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    const double secs = argc > 2 ? std::atof(argv[2]) : 60;
    if (runs < 1 || !(secs > 0)) {
        std::fprintf(stderr, "usage: %s [runs >= 1] [seconds > 0]\n", argv[0]);
        return 2;
    }
    std::vector<double> with_boot, without_boot;
    Figures last;
    for (int i = 0; i < runs; ++i) {
        Figures f = run_once(secs);
        if (f.fell || f.boot_sim_s < 0) {
            std::fprintf(stderr, "sim_speed: the run did not balance\n");
            return 1;
        }
        const double all = f.sim_s / f.wall_s;
        const double after = (f.sim_s - f.boot_sim_s) / (f.wall_s - f.boot_wall_s);
        std::printf(
            "run %d: %.1f s simulated in %.2f s wall: %.1fx real time with the boot, %.1fx "
            "after it (boot %.3f s simulated in %.2f s wall), %llu control cycles\n",
            i + 1, f.sim_s, f.wall_s, all, after, f.boot_sim_s, f.boot_wall_s,
            static_cast<unsigned long long>(f.cycles));
        with_boot.push_back(all);
        without_boot.push_back(after);
        last = f;
    }
    std::printf(
        "sim_speed: %.1f simulated seconds per wall second after the boot, %.1f with it "
        "(median of %d runs of %.0f s)\n",
        median(without_boot), median(with_boot), runs, secs);
    std::printf("boot (power-on to the first control cycle): %.3f s of virtual time\n",
                last.boot_sim_s);
    std::printf(
        "register accesses: %.2f million per simulated second, %.0f ns of wall time each "
        "(everything else included)\n",
        static_cast<double>(last.accesses) / last.sim_s / 1e6,
        last.wall_s * 1e9 / static_cast<double>(last.accesses));
    // The target and the floor the work itself sets: the firmware's own instructions (about
    // 19 M a simulated second on the image: 6.6 M guest instructions at about three host
    // instructions each), the robot and sensor physics (about 3 M), and each register access
    // reaching its model directly (15-20 host instructions). A core of this class runs about
    // 6-10 G instructions a second.
    const double speed = median(without_boot);
    const double accesses_per_s = static_cast<double>(last.accesses) / last.sim_s;
    const double floor_lo = 19e6 + 3e6 + accesses_per_s * 15;
    const double floor_hi = 19e6 + 3e6 + accesses_per_s * 20;
    std::printf("target: >= 100x real time (%s: %.1fx)\n", speed >= 100 ? "met" : "NOT met", speed);
    std::printf(
        "floor: 19 M (firmware) + 3 M (robot) + %.2f M accesses x 15-20 = %.0f-%.0f M host "
        "instructions per simulated second; at 6-10 G instructions per wall second %.0f-%.0fx "
        "real time\n",
        accesses_per_s / 1e6, floor_lo / 1e6, floor_hi / 1e6, 6e9 / floor_hi, 10e9 / floor_lo);
    // The image's time, kept by the charge: every access, call and return of a firmware
    // function adds its segment's cycles to what is owed, a floating-point step whose result
    // the next one waits for and whose rounding is the run's, so the steps can be neither
    // reordered nor merged without changing the run. That chain is a floor of its own,
    // measured here on this machine; a delay done whole runs its part of it in one go.
    const ChainCost chain = chain_cost();
    const double waits_s = static_cast<double>(last.whole_waits) / last.sim_s;
    const double wait_events_s =
        (static_cast<double>(last.whole_wait_accesses) + 4.0 * last.whole_waits) / last.sim_s;
    const double access_s =
        accesses_per_s - static_cast<double>(last.whole_wait_accesses) / last.sim_s;
    const double calls_s = std::max(
        0.0, static_cast<double>(last.charge_events) / last.sim_s - wait_events_s - access_s);
    const double chain_ms =
        (access_s * chain.access_ns + calls_s * chain.call_ns + waits_s * chain.wait_ns) / 1e6;
    std::printf(
        "microsecond delays done whole: %.0f k per simulated second, standing for %.2f M of "
        "the accesses\n",
        waits_s / 1e3, static_cast<double>(last.whole_wait_accesses) / last.sim_s / 1e6);
    std::printf(
        "sensor bus: %.0f transfers per simulated second made in place of the firmware's "
        "(its bus code written again, the charge's hook called directly), %.1f k of their "
        "primitives per simulated second (start, stop, a byte sent or read with its "
        "acknowledge) made whole: each access at its moment, no look at the board's state "
        "between them unless a model may have changed it\n",
        static_cast<double>(last.transfers) / last.sim_s,
        static_cast<double>(last.primitives) / last.sim_s / 1e3);
    std::printf(
        "time charge: %.2f M accesses and %.2f M calls and returns per simulated second made "
        "one by one, a dependent chain of at most %.1f ns per access (less where it is paid "
        "by comparing) and %.1f ns per call on this machine, and %.1f ns per delay done "
        "whole: at most %.1f ms of wall time per simulated second, a ceiling of at least "
        "%.0fx real time from the chain alone\n",
        access_s / 1e6, calls_s / 1e6, chain.access_ns, chain.call_ns, chain.wait_ns, chain_ms,
        1e3 / chain_ms);
    const Durations& d = last.d;
    std::printf("control cycle, virtual time against the 5000 us period (median / longest):\n");
    std::printf("  odd cycles (two read-outs):  %7.0f / %7.0f us  (%zu)\n", median(d.odd),
                max_of(d.odd), d.odd.size());
    std::printf("  even cycles (one read-out):  %7.0f / %7.0f us  (%zu)\n", median(d.even),
                max_of(d.even), d.even.size());
    std::printf("  printing the telemetry:      %7.0f / %7.0f us  (%zu)\n", median(d.printing),
                max_of(d.printing), d.printing.size());
    return 0;
}
