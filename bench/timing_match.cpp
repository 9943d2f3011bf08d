// The PC build's time against the MCU image's, on the same robot: boot time, the control
// cycle's duration by kind (median), the samples a telemetry print skips, the sensor bus's
// timing figures and the pitch's spread, for the default scenario and a start at 35 degrees.
//
//   build/host-fast/bench/timing_match [IMAGE] [seconds] [seed]
//
// Also how much of the PC's charged time came from keys the cycle table knows.
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <map>
#include <set>
#include <string>

#include "emu/cycle_timing.h"
#include "sim/firmware/cycle_charge.h"
#include "tools/vardo-sim/summary.h"

using namespace vardo;

namespace {

// One side's results for one tilt: r is what run_scenario returns, t is filled through a reference
// by the firmware wrapper while the run goes on.
struct Figures {
    sim::RunResult r;
    emu::CycleTiming t;
};

// Counts equal values through an ordered map, so the output runs from the smallest value up: {3,
// 4, 3} gives "3x2 4x1 ". An empty list gives "-".
std::string skips(const std::vector<int>& v) {
    std::map<int, int> n;
    for (int s : v) ++n[s];
    std::string out;
    for (auto [k, c] : n) out += std::to_string(k) + "x" + std::to_string(c) + " ";
    return out.empty() ? "-" : out;
}

void row(const char* what, double pc, double img, const char* unit) {
    std::printf("  %-28s %10.3f %10.3f %s  (%+.1f %%)\n", what, pc, img, unit,
                img != 0 ? 100.0 * (pc - img) / img : 0.0);
}

}  // namespace

// The arguments are positional: giving a seed means giving the image path and the seconds too.
int main(int argc, char** argv) {
    std::string path = argc > 1 ? argv[1] : "build/arm/Vardo.elf";
    double seconds = argc > 2 ? std::atof(argv[2]) : 10;
    uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
    try {
        // Loaded once and used by the image runs of both tilts.
        emu::EmulatedImage image(path);
        for (double tilt : {5.0, 35.0}) {
            sim::Scenario sc;
            sc.duration_s = seconds;
            sc.tilt_deg = tilt;
            sc.seed = seed;
            // Declared outside the two blocks below because the wrappers write into pc.t and
            // img.t, which are read after the wrappers are gone.
            Figures pc, img;
            {
                emu::TimedLinked fw(pc.t);
                sim::RunOptions o;
                o.firmware = &fw;
                o.record_samples = true;
                // The charge figures are global and add up; without this reset the 35 degree run
                // would include the 5 degree one.
                sim::reset_charge_figures();
                pc.r = sim::run_scenario(sc, o);
            }
            // Copied before the image runs, so the figures cover the PC run alone.
            sim::ChargeFigures cf = sim::charge_figures();
            {
                emu::TimedImage fw(image, img.t);
                sim::RunOptions o;
                o.firmware = &fw;
                o.record_samples = true;
                img.r = sim::run_scenario(sc, o);
            }
            std::printf("tilt %.0f deg, %.0f s:            PC      image\n", tilt, seconds);
            row("boot", pc.r.boot_s, img.r.boot_s, "s");
            // The medians are in microseconds; dividing by 1000 gives the printed ms, so 4200
            // becomes 4.200.
            row("even cycle (median)", emu::CycleTiming::median(pc.t.even_us) / 1000,
                emu::CycleTiming::median(img.t.even_us) / 1000, "ms");
            row("odd cycle (median)", emu::CycleTiming::median(pc.t.odd_us) / 1000,
                emu::CycleTiming::median(img.t.odd_us) / 1000, "ms");
            row("printing cycle (median)", emu::CycleTiming::median(pc.t.printing_us) / 1000,
                emu::CycleTiming::median(img.t.printing_us) / 1000, "ms");
            row("control cycles", static_cast<double>(pc.r.cycles),
                static_cast<double>(img.r.cycles), "");
            row("pitch std", pc.r.pitch_std, img.r.pitch_std, "deg");
            std::printf("  %-28s PC %s | image %s\n", "skipped after a print",
                        skips(pc.t.skipped).c_str(), skips(img.t.skipped).c_str());
            // A negative apart means the traces have not separated yet; it then keeps the time of
            // the first sample that differs by more than 0.001 degrees.
            double apart = -1, widest = 0;
            // Samples are paired by index, not by time, and the longer trace's tail is ignored.
            for (size_t i = 0; i < pc.r.samples.size() && i < img.r.samples.size(); ++i) {
                double d = std::fabs(pc.r.samples[i].pitch_deg - img.r.samples[i].pitch_deg);
                if (apart < 0 && d > 0.001) apart = pc.r.samples[i].t_s;
                widest = std::max(widest, d);
            }
            std::printf("  %-28s %s%.3f s; widest %.3f deg\n", "pitch traces 0.001 deg apart",
                        apart < 0 ? "never, " : "from ", apart < 0 ? 0 : apart, widest);
            std::printf("  sensor bus, PC:\n");
            for (const auto& n : vardo::tool::bus_note_lines(pc.r.bus_notes)) std::printf("    %s\n", n.c_str());
            std::printf("  sensor bus, image:\n");
            for (const auto& n : vardo::tool::bus_note_lines(img.r.bus_notes)) std::printf("    %s\n", n.c_str());
            // The max with 1.0 keeps the exact share at 0 % when no cycles were charged at all.
            std::printf(
                "  PC charge: %.2f %% of %.0f cycles from known keys (%.2f %% exact), %llu of %llu "
                "events unknown\n",
                100 * cf.known_share(), cf.exact + cf.coarse + cf.fallback,
                100 * cf.exact / std::max(1.0, cf.exact + cf.coarse + cf.fallback),
                static_cast<unsigned long long>(cf.unknown),
                static_cast<unsigned long long>(cf.events));
        }
    } catch (const std::exception& e) {
        // An exception from loading the image or from either run ends the whole comparison; tilts
        // already printed stay on the output.
        std::fprintf(stderr, "timing_match: %s\n", e.what());
        return 1;
    }
    return 0;
}
