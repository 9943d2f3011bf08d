// Scenario runs with the flashed image on the emulated core in place of the linked firmware.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "emu/target.h"
#include "sim/run/run.h"
#include "tests/command.h"

namespace vardo::emu {
namespace {

// Only asks whether the path exists. A file that is there but is no image gets past this and makes
// the `EmulatedImage` constructor throw.
bool have_image() {
    return std::filesystem::exists(VARDO_EMU_IMAGE);
}

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would end
// the helper and the test would go on.
#define REQUIRE_IMAGE()                                   \
    if (!have_image())                                    \
    GTEST_SKIP() << "no MCU image at " << VARDO_EMU_IMAGE \
                 << " (the ARM cross compiler arm-none-eabi-gcc is missing)"

// Each call loads the image anew, so two runs share no emulated core. The options hold only a
// pointer, so `image` has to outlive the run.
sim::RunResult run_image(const sim::Scenario& sc) {
    EmulatedImage image(VARDO_EMU_IMAGE);
    sim::RunOptions o;
    o.firmware = &image;
    return sim::run_scenario(sc, o);
}

TEST(EmuRun, TheImageRunsAScenarioDeterministically) {
    REQUIRE_IMAGE();
    sim::Scenario sc;
    sc.duration_s = 0.5;
    sim::RunResult a = run_image(sc), b = run_image(sc);
    ASSERT_FALSE(a.failure) << a.reason;
    EXPECT_EQ(a.reason, "end of run");
    EXPECT_DOUBLE_EQ(a.sim_s, 0.5);
    ASSERT_FALSE(a.console.empty());
    // rfind from position 0 can match only at the very start, so this is a "begins with" check.
    EXPECT_EQ(a.console_text().rfind("mpu_set_sensor complete ......\r\n", 0), 0u);
    ASSERT_EQ(a.console.size(), b.console.size());
    for (size_t i = 0; i < a.console.size(); ++i) {
        EXPECT_EQ(a.console[i].at, b.console[i].at) << "byte " << i;
        EXPECT_EQ(a.console[i].value, b.console[i].value) << "byte " << i;
    }
}

TEST(EmuRun, ASensorThatNeverAnswersRestartsTheImage) {
    REQUIRE_IMAGE();
    sim::Scenario sc;
    sc.duration_s = 0.5;
    sc.faults.push_back({sim::SensorFault::parse("absent").value(), 0});
    sim::RunResult r = run_image(sc);
    ASSERT_FALSE(r.failure) << r.reason;
    // A restart is not a failure: the run goes to its end and counts them. The event list must
    // hold one Reset for each one counted.
    EXPECT_GE(r.resets, 2u);
    size_t resets = 0;
    for (const auto& e : r.events) resets += e.kind == sim::RunEvent::Reset;
    EXPECT_EQ(resets, r.resets);
}

TEST(EmuRun, ABrokenImageFileIsRefusedWithItsName) {
    const std::string bad = std::string(VARDO_BINARY_DIR) + "/emu_run_test_not_an_image.elf";
    std::FILE* f = std::fopen(bad.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("not an ELF file\n", f);
    std::fclose(f);
    try {
        EmulatedImage image(bad);
        // FAIL returns from the test, so the command below is tried only once the constructor has
        // thrown.
        FAIL() << "accepted a text file as an image";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
    }
    // The command refuses it as a bad command line, before any run.
    const std::string cmd = std::string(VARDO_BINARY_DIR) + "/tools/vardo-sim/vardo-sim --image " +
                            bad + " --quiet --duration 1 2>&1";
    // The command line sends stderr into stdout, so `out` holds the error message too.
    const vardo::test::CommandResult r = vardo::test::run_command(cmd);
    const std::string& out = r.out;
    EXPECT_EQ(r.status, 2) << out;
    EXPECT_NE(out.find("not an ELF file"), std::string::npos) << out;
}

}  // namespace
}  // namespace vardo::emu

namespace vardo::emu {
namespace {

// Searches within the name because C++ symbols are mangled, with characters around the plain name.
bool image_reads_the_dmp(const ElfImage& img) {
    for (const auto& s : img.symbols())
        if (s.function && s.name.find("dmp_read_fifo") != std::string::npos) return true;
    return false;
}

// The same image that would be flashed keeps the simulated robot up.
TEST(EmuRun, TheImageBalancesTheRobotForTenSecondsFromFiveDegrees) {
    REQUIRE_IMAGE();
    if (!image_reads_the_dmp(ElfImage::load(VARDO_EMU_IMAGE)))
        GTEST_SKIP() << "the image has no motion processor read-out yet";
    sim::Scenario sc;
    sc.duration_s = 10;
    sc.tilt_deg = 5;
    sim::RunResult r = run_image(sc);
    ASSERT_FALSE(r.failure) << r.reason;
    // Negative times mean "did not happen": the robot must have been released, and must not have
    // fallen.
    ASSERT_GE(r.released_s, 0) << r.console_text();
    EXPECT_LT(r.fell_at_s, 0) << "fell at " << r.fell_at_s << " s";
    EXPECT_FALSE(r.fallen_at_end);
    EXPECT_LT(r.pitch_max_abs, 10.0);
    // A 5 ms period gives 200 cycles a second; 190 leaves some slack. Released at 1.5 s, the run
    // needs more than 8.5 * 190 = 1615.
    EXPECT_GT(r.cycles, static_cast<uint64_t>((sc.duration_s - r.released_s) * 190));
    EXPECT_EQ(r.resets, 0u);
}

}  // namespace
}  // namespace vardo::emu
