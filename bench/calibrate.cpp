// Measures where the MCU image spends its cycles, in the segments the PC build charges, and
// prints the cycle table (sim/firmware/cycle_table.inc) on standard output:
//
//   build/host-fast/bench/calibrate build/arm/Vardo.elf > sim/firmware/cycle_table.inc
//
// The image runs the default scenario (10 s, let go at 5 degrees) and a start at 35
// degrees, so bring-up, balancing and catching a fall are all measured.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "emu/profile.h"
#include "emu/target.h"
#include "sim/firmware/cycle_charge.h"
#include "sim/run/run.h"

using namespace vardo;

int main(int argc, char** argv) {
    std::string path = argc > 1 ? argv[1] : "build/arm/Vardo.elf";
    try {
        emu::EmulatedImage image(path);
        emu::CycleProfile profile;
        for (double tilt : {5.0, 35.0}) {
            sim::Scenario sc;
            sc.duration_s = 10;
            sc.tilt_deg = tilt;
            std::optional<emu::Profile> watching;
            sim::RunOptions o;
            o.firmware = &image;
            o.record_samples = false;
            o.on_start = [&](sim::Board&) { watching.emplace(*image.core(), profile); };
            o.on_end = [&](sim::Board&) { watching.reset(); };
            sim::RunResult r = sim::run_scenario(sc, o);
            if (r.failure) {
                std::fprintf(stderr, "calibrate: the image failed: %s\n", r.reason.c_str());
                return 1;
            }
        }
        std::fputs(profile.table(image.image(), sim::kCycleTableCommand).c_str(), stdout);
        const double all = static_cast<double>(profile.attributed + profile.unattributed);
        std::fprintf(stderr,
                     "calibrate: %zu segments of %zu functions; %.2f %% of the executed cycles "
                     "in a segment (the rest before main)\n",
                     profile.segments.size(), profile.functions.size(),
                     all > 0 ? 100.0 * static_cast<double>(profile.attributed) / all : 0.0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "calibrate: %s\n", e.what());
        return 1;
    }
    return 0;
}
