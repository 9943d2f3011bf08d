// The microsecond wait done as a whole by the emulated core against the same wait executed
// instruction by instruction (--exact): the same registers wherever the code is outside the
// wait, the same files of whole runs, and the code run for real wherever the debugger looks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "tests/command.h"
#include "tests/exact_files.h"
#include "tests/emu_fixture.h"

namespace vardo::emu::testing {
namespace {

struct Routine {
    uint32_t begin, end;
};

// delay_us and the SysTick wait it branches to, from the image's symbols.
std::vector<Routine> wait_code(const ElfImage& image) {
    uint32_t delay = image.require("_Z8delay_usm");
    uint32_t wait = image.require("_ZL12systick_waitm");
    return {{delay, delay + 16}, {wait, wait + 32}};
}

// Folds the registers (all but the PC, which the engine keeps only at its own pleasure) into
// a hash at every block outside the wait: where the code outside sees the core.
class RegisterTrail : public ExecutionObserver {
  public:
    RegisterTrail(CortexM3& core, std::vector<Routine> skip) : core_(core), skip_(skip) {}
    void on_block(uint32_t address) override {
        for (const auto& r : skip_)
            if (address >= r.begin && address < r.end) return;
        Context c = core_.context();
        mix(address);
        for (int i = 0; i < 17; ++i)
            if (i != static_cast<int>(Reg::PC)) mix(c[i]);
        ++blocks;
    }
    void on_access(uint32_t address, bool write) override { mix(address ^ (write ? 1u : 0u)); }
    uint64_t hash = 1469598103934665603ull, blocks = 0;

  private:
    void mix(uint32_t v) { hash = (hash ^ v) * 1099511628211ull; }
    CortexM3& core_;
    std::vector<Routine> skip_;
};

class EmuWait : public EmuTest {
  protected:
    struct Run {
        uint64_t hash, blocks, waits, modelled, instructions, cycles, accesses;
        sim::Ticks end;
        std::string console;
    };
    // Everything outside the wait, and what the wait adds up to, as executing it gives.
    static void expect_same(const Run& whole, const Run& exact) {
        EXPECT_EQ(whole.hash, exact.hash);
        EXPECT_EQ(whole.blocks, exact.blocks);
        EXPECT_EQ(whole.instructions, exact.instructions);
        EXPECT_EQ(whole.cycles, exact.cycles);
        EXPECT_EQ(whole.accesses, exact.accesses);
        EXPECT_EQ(whole.end, exact.end);
        EXPECT_EQ(whole.console, exact.console);
    }
    // trigger_after: the run in slices of 5 ms, each arming an instruction trigger that many
    // instructions in (0: one run, no trigger).
    Run run_to(double seconds, bool exact, uint64_t trigger_after = 0) {
        fresh_board();
        start_core();
        core->set_exact(exact);
        RegisterTrail trail(*core, wait_code(*image));
        core->observe(&trail);
        const auto end = static_cast<sim::Ticks>(seconds * sim::kTicksPerSecond);
        RunResult r;
        for (sim::Ticks t = trigger_after ? sim::ms(5) : end;; t = std::min(end, t + sim::ms(5))) {
            if (trigger_after)
                core->at_instruction(core->counters().instructions + trigger_after,
                                     [&] { trail.on_access(0, true); });
            r = core->run(t);
            if (r.failure || t == end) break;
        }
        EXPECT_FALSE(r.failure) << r.reason;
        core->observe(nullptr);
        const auto& c = core->counters();
        return {trail.hash,
                trail.blocks,
                c.waits_shortcut,
                c.waits_modelled,
                c.instructions,
                c.cycles,
                c.mmio_reads + c.mmio_writes,
                r.end,
                console()};
    }
};

TEST_F(EmuWait, TheCodeOutsideTheWaitSeesTheSameRegistersAsWhenItRuns) {
    // Through the sensor's set-up: thousands of waits on the bit-banged bus.
    const Run exact = run_to(0.4, true), whole = run_to(0.4, false);
    EXPECT_EQ(exact.waits, 0u);
    EXPECT_GT(whole.waits, 1000u) << "the wait was never done as a whole";
    EXPECT_GT(whole.modelled, 1000u) << "SysTick was reached on every wait";
    expect_same(whole, exact);
}

// An instruction trigger armed makes the wait run as code (the trigger may fall inside it);
// once it has fired the wait is done whole again, and the run is the same either way.
TEST_F(EmuWait, AnInstructionTriggerArmedGivesTheSameRun) {
    const Run exact = run_to(0.3, true, 20000), whole = run_to(0.3, false, 20000);
    EXPECT_GT(whole.waits, 1000u) << "the wait was never done as a whole";
    expect_same(whole, exact);
}

// Where the debugger has put a breakpoint or a watchpoint the wait runs instruction by
// instruction, so that the halt comes where it would.
TEST_F(EmuWait, TheDebuggerStopsInsideTheWaitAsIfNothingWereSkipped) {
    const auto code = wait_code(*image);
    const uint32_t delay = code[0].begin, wait = code[1].begin;
    const uint32_t fac_us = image->require("_ZL6fac_us");
    struct Case {
        const char* what;
        uint32_t breakpoint;  // 0: a watchpoint on fac_us instead
        uint32_t expect_pc;
    } cases[] = {
        {"breakpoint at delay_us", delay, delay},
        {"breakpoint at the SysTick poll", wait + 14, wait + 14},
        {"breakpoint after the poll", wait + 24, wait + 24},
        {"read watchpoint on the ticks per microsecond", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_board();
        start_core();
        if (c.breakpoint) {
            // Into the sensor's set-up, where the waits come thick, before the debugger looks.
            ASSERT_FALSE(core->run(sim::ms(200)).failure);
            const uint64_t waits = core->counters().waits_shortcut;
            ASSERT_GT(waits, 0u);
            ASSERT_TRUE(core->debug().set_breakpoint(c.breakpoint, true));
            RunResult r = core->run(sim::ms(400));
            ASSERT_TRUE(r.halted) << r.reason;
            EXPECT_EQ(core->reg(Reg::PC) & ~1u, c.expect_pc);
            EXPECT_EQ(core->counters().waits_shortcut, waits);
        } else {
            // The engine puts a memory hook only into code it translates afterwards: from
            // power-on, then, and every wait after the first (whose blocks are known) reads it.
            ASSERT_TRUE(core->debug().set_watchpoint(fac_us, 1, 3, true));
            for (int hit = 0; hit < 3; ++hit) {
                RunResult r = core->run(sim::ms(400));
                ASSERT_TRUE(r.halted) << r.reason;
                EXPECT_EQ(core->debug().take_watch_hit().first, 3);
            }
            EXPECT_EQ(core->counters().waits_shortcut, 0u);
        }
    }
}

// Whole runs of the command: console, CSV and trace byte for byte with and without --exact.
class EmuWaitRun : public ::testing::TestWithParam<vardo::test::ExactScenario> {};

TEST_P(EmuWaitRun, GivesTheSameFilesAsEveryInstructionExecuted) {
    if (!std::filesystem::exists(image_path())) GTEST_SKIP() << "no MCU image at " << image_path();
    const vardo::test::ExactScenario& sc = GetParam();
    vardo::test::expect_exact_gives_the_same_files(
        std::string(VARDO_BINARY_DIR) + "/emu_wait_test_" + sc.name,
        std::string("--image ") + image_path() + " " + sc.args);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, EmuWaitRun, ::testing::ValuesIn(vardo::test::kExactScenarios),
                         vardo::test::exact_scenario_name);

}  // namespace
}  // namespace vardo::emu::testing
