// The PC build keeps the MCU image's time: its cycle table was measured on this image, and
// a short run of the linked firmware and of the image on the emulated core agree on the
// boot time, each kind of control cycle and the samples a telemetry print skips (all in
// virtual time, so the figures do not depend on the machine's load).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "emu/cycle_timing.h"
#include "emu/profile.h"
#include "sim/firmware/cycle_charge.h"

namespace vardo {
namespace {

#define REQUIRE_IMAGE()                                   \
    if (!std::filesystem::exists(VARDO_EMU_IMAGE))        \
    GTEST_SKIP() << "no MCU image at " << VARDO_EMU_IMAGE \
                 << " (the ARM cross compiler arm-none-eabi-gcc is missing)"

TEST(PcTiming, TheCycleTableWasMeasuredOnThisImage) {
    REQUIRE_IMAGE();
    const emu::ElfImage image = emu::ElfImage::load(VARDO_EMU_IMAGE);
    EXPECT_EQ(sim::cycle_table().image_hash, emu::firmware_code_hash(image))
        << "sim/firmware/cycle_table.inc was measured on another build of the firmware; "
           "the PC build no longer keeps the image's time. Measure it again:\n  "
        << sim::kCycleTableCommand;
}

struct Timed {
    sim::RunResult run;
    emu::CycleTiming cycles;
};

sim::Scenario short_scenario(double tilt) {
    sim::Scenario sc;
    sc.tilt_deg = tilt;
    sc.duration_s = 2.8;  // boot, then two hundred cycles and the first telemetry block
    return sc;
}

TEST(PcTiming, TheLinkedFirmwareTakesTheImagesTime) {
    REQUIRE_IMAGE();
    emu::EmulatedImage image(VARDO_EMU_IMAGE);
    for (double tilt : {5.0, 35.0}) {
        SCOPED_TRACE("tilt " + std::to_string(tilt));
        Timed pc, img;
        {
            emu::TimedLinked fw(pc.cycles);
            sim::RunOptions o;
            o.firmware = &fw;
            o.record_samples = false;
            pc.run = sim::run_scenario(short_scenario(tilt), o);
        }
        {
            emu::TimedImage fw(image, img.cycles);
            sim::RunOptions o;
            o.firmware = &fw;
            o.record_samples = false;
            img.run = sim::run_scenario(short_scenario(tilt), o);
        }
        ASSERT_FALSE(pc.run.failure) << pc.run.reason;
        ASSERT_FALSE(img.run.failure) << img.run.reason;
        ASSERT_GT(img.run.boot_s, 0);
        EXPECT_NEAR(pc.run.boot_s, img.run.boot_s, 0.03 * img.run.boot_s);
        struct Kind {
            const char* name;
            const std::vector<double>& pc;
            const std::vector<double>& img;
        };
        for (const Kind& k : {Kind{"even", pc.cycles.even_us, img.cycles.even_us},
                              Kind{"odd", pc.cycles.odd_us, img.cycles.odd_us},
                              Kind{"printing", pc.cycles.printing_us, img.cycles.printing_us}}) {
            SCOPED_TRACE(k.name);
            ASSERT_FALSE(k.img.empty());
            ASSERT_FALSE(k.pc.empty());
            const double want = emu::CycleTiming::median(k.img);
            EXPECT_NEAR(emu::CycleTiming::median(k.pc), want, 0.03 * want);
        }
        EXPECT_EQ(pc.cycles.skipped, img.cycles.skipped);
    }
}

}  // namespace
}  // namespace vardo
