// The flashed image on the emulated Cortex-M3: start-up, resets, exceptions, failures.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "emu_fixture.h"
#include "sim/firmware/firmware.h"

namespace vardo::emu::testing {
namespace {

using sim::ms;

constexpr char kClosing[] = "\xB3\xF6\xC0\xB4\xC1\xCB";  // the bring-up's closing text

TEST_F(EmuTest, BootsThroughItsResetVectorAndPrintsTheStartupBytesOfThePcBuild) {
    start_core();
    RunResult r = core->run(ms(2000));
    ASSERT_FALSE(r.failure) << r.reason;
    std::string text = console();
    EXPECT_EQ(text.rfind("mpu_set_sensor complete ......\r\n", 0), 0u) << text;
    ASSERT_GE(text.size(), 6u);
    EXPECT_EQ(text.substr(text.size() - 6), kClosing) << text;

    // The same sources linked into the PC program send the same bytes.
    sim::Board pc;
    pc.usart1().record(true);
    sim::Mpu6050 pc_sensor(pc);
    pc_sensor.connect_int();
    sim::bind_firmware(pc);
    pc.run(sim::firmware_main, ms(2000));
    EXPECT_EQ(pc.usart1().text(), text);

    // 72 MHz from the crystal and two flash wait states, as the start-up set them.
    EXPECT_EQ(board->sysclk_hz(), 72'000'000u);
    EXPECT_EQ(core->flash_wait_states(), 2u);
    EXPECT_EQ(board->read(0xE000ED08, 4), 0x08000000u);  // VTOR
    EXPECT_EQ(core->counters().resets, 0u);
}

TEST_F(EmuTest, AnAbsentSensorRestartsTheImageThroughItsResetVector) {
    sensor->set_absent(true);
    start_core();
    int board_resets = 0;
    board->on_reset([&] { ++board_resets; });
    RunResult r = core->run(ms(1000));
    ASSERT_FALSE(r.failure) << r.reason;
    // Every restart runs the start-up again: main prints its first line again.
    std::string text = console();
    size_t lines = 0;
    for (size_t p = 0;
         (p = text.find("mpu_set_sensor complete ......\r\n", p)) != std::string::npos; ++p)
        ++lines;
    EXPECT_GE(core->counters().resets, 2u);
    EXPECT_EQ(static_cast<uint64_t>(board_resets), core->counters().resets);
    EXPECT_GE(lines, core->counters().resets);
    EXPECT_LE(lines, core->counters().resets + 1);
    EXPECT_EQ(text.find("\xB3\xF6"), std::string::npos);  // never past the identity check
    EXPECT_EQ(board->usart1().sent().size() % 32, 0u);
}

TEST_F(EmuTest, VectorTableHoldsTheHandlersThePcBuildBinds) {
    // Which interrupts have a handler on the PC: a pending one is taken there; one without
    // a handler is a simulation failure.
    std::set<unsigned> pc_bound;
    for (unsigned irq = 0; irq < sim::Nvic::kIrqs; ++irq) {
        sim::Board pc;
        sim::bind_firmware(pc);
        pc.write(0xE000E100 + 4 * (irq / 32), 1u << (irq % 32), 4);  // ISER
        pc.set_irq_pending(irq);
        try {
            pc.dispatch();
            pc_bound.insert(irq);
        } catch (const sim::SimFault& e) {
            if (std::string(e.what()).find("holds no handler") == std::string::npos)
                pc_bound.insert(irq);  // the handler ran (and met something else)
        }
    }
    EXPECT_EQ(pc_bound, (std::set<unsigned>{23, 28, 30}));

    std::map<unsigned, std::string> image_bound;
    uint32_t loop = image->require("Default_Handler");
    for (unsigned irq = 0; irq < sim::Nvic::kIrqs; ++irq) {
        start_core();
        uint32_t v = core->read32(0x08000000 + 4 * (16 + irq));
        ASSERT_TRUE(v & 1) << "vector of IRQ " << irq;
        if ((v & ~1u) != loop) image_bound[irq] = image->describe(v & ~1u);
        core.reset();
    }
    EXPECT_EQ(image_bound, (std::map<unsigned, std::string>{{23, "EXTI9_5_IRQHandler()"},
                                                            {28, "TIM2_IRQHandler()"},
                                                            {30, "TIM4_IRQHandler()"}}));
    start_core();
    for (unsigned exc = 2; exc < 16; ++exc) {
        uint32_t v = core->read32(0x08000000 + 4 * exc);
        if (v != 0) {
            EXPECT_EQ(v & ~1u, loop) << "core exception " << exc;
        }
    }
    EXPECT_EQ(core->read32(0x08000000), core->stack_top());
    EXPECT_EQ(core->read32(0x08000004) & ~1u, image->require("Reset_Handler"));
}

// Interrupts injected at many points of the start-up and of the control cycle: whatever
// the handler does, the interrupted code finds its registers, flags and SP as they were.
TEST_F(EmuTest, InterruptsAtManyInstructionsLeaveRegistersFlagsAndStackIntact) {
    start_core();
    bool control_cycles = false;
    std::vector<Context> saved;
    std::set<uint32_t> positions;
    int mismatches = 0, entries = 0, nested = 0;
    core->on_exception([&](const ExceptionEvent& e) {
        if (e.kind == ExceptionEvent::Entry && e.exception == 16 + 23 && !control_cycles) {
            // From the first control cycle on, the left encoder's interrupt pre-empts it.
            control_cycles = true;
            board->write(0xE000E400 + 30, 0x00, 1);
        }
        if (e.kind == ExceptionEvent::Entry) {
            saved.push_back(core->context());
            positions.insert(saved.back()[static_cast<int>(Reg::PC)]);
            ++entries;
            if (core->ipsr() != 0) ++nested;
        } else if (e.kind == ExceptionEvent::Return) {
            ASSERT_FALSE(saved.empty());
            Context now = core->context();
            // The frame as the architecture lays it out: 8-byte aligned, r0-r3, r12, lr,
            // return address, xPSR with bit 9 telling whether a pad word was added.
            const Context& was = saved.back();
            uint32_t sp = was[static_cast<int>(Reg::SP)];
            EXPECT_EQ(e.frame % 8, 0u);
            EXPECT_EQ(e.frame, (sp & ~7u) - 32);
            const int order[7] = {
                0, 1, 2, 3, 12, static_cast<int>(Reg::LR), static_cast<int>(Reg::PC)};
            for (int i = 0; i < 7; ++i) EXPECT_EQ(core->read32(e.frame + 4 * i), was[order[i]]);
            uint32_t xpsr = core->read32(e.frame + 28);
            EXPECT_EQ(xpsr & ~(1u << 9), was[static_cast<int>(Reg::XPSR)]);
            EXPECT_EQ((xpsr >> 9) & 1, (sp >> 2) & 1);
            if (now != saved.back()) {
                if (mismatches < 3)
                    for (int i = 0; i < 17; ++i)
                        if (now[i] != saved.back()[i])
                            ADD_FAILURE() << "register " << i << " was " << std::hex
                                          << saved.back()[i] << " is " << now[i];
                ++mismatches;
            }
            saved.pop_back();
        }
    });
    // An encoder timer's interrupt made pending every 37 instructions (a prime: the points
    // wander through the code). In the control cycle the right encoder's waits for its end
    // (a tail-chain) and the left encoder's pre-empts it.
    unsigned pokes = 0;
    std::function<void()> poke = [&] {
        board->set_irq_pending(control_cycles && (++pokes & 1) ? 30 : 28);
        core->at_instruction(core->counters().instructions + 37, poke);
    };
    core->at_instruction(37, poke);
    RunResult r = core->run(ms(1900));
    ASSERT_FALSE(r.failure) << r.reason;
    EXPECT_TRUE(control_cycles);

    // The firmware did the same work as without the interrupts.
    sim::Board quiet;
    quiet.usart1().record(true);
    sim::Mpu6050 quiet_sensor(quiet);
    quiet_sensor.connect_int();
    CortexM3 quiet_core(quiet, *image);
    ASSERT_FALSE(quiet_core.run(ms(1900)).failure);
    EXPECT_EQ(console(), quiet.usart1().text());
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(positions.size(), 80u);  // distinct block starts: where the engine can stop
    EXPECT_GT(nested, 50);
    EXPECT_GT(core->counters().preemptions, 50u);
    EXPECT_GT(core->counters().tail_chains, 4u);
    EXPECT_EQ(saved.size(), core->ipsr() ? 1u : 0u);
}

// While the debugger is idle the core returns from an exception where the engine raises the
// return, and goes on without stopping the engine; with a breakpoint set (here one the code
// never reaches) it stops the engine and returns between two of its runs. Under the same
// interrupts (tail-chains and pre-emptions among them) both see every exception at the same
// moment with the same registers, and end the same.
TEST_F(EmuTest, AnExceptionReturnWithoutStoppingTheEngineIsTheReturnBetweenRuns) {
    struct Seen {
        uint64_t events = 0, hash = 1469598103934665603ull;  // of kind, moment, registers...
        CoreCounters counters;
        std::string console;
        sim::Ticks end = 0;
    };
    auto run = [&](bool between_runs) {
        fresh_board();
        start_core();
        core->set_exact(true);  // the wait run as code in both
        if (between_runs) {
            EXPECT_TRUE(core->debug().set_breakpoint(0x0800FFFC, true));  // past the image
        }
        Seen seen;
        auto mix = [&](uint64_t v) { seen.hash = (seen.hash ^ v) * 1099511628211ull; };
        core->on_exception([&](const ExceptionEvent& e) {
            ++seen.events;
            for (uint64_t v : {uint64_t{e.kind}, uint64_t{e.exception}, uint64_t{e.left}, e.at,
                               uint64_t{e.frame}})
                mix(v);
            for (uint32_t v : core->context()) mix(v);
        });
        // The two encoder timers' interrupts enabled, the second above the first; the first
        // made pending, and a few instructions later the second (pre-empting the first's
        // handler, or after it), every third time both at once (one chains to the other).
        unsigned pokes = 0;
        std::function<void()> poke = [&] {
            board->write(0xE000E100, 1u << 28 | 1u << 30, 4);
            board->write(0xE000E400 + 28, 0x10, 1);
            board->write(0xE000E400 + 30, 0x00, 1);
            const bool first = ++pokes % 2;
            board->set_irq_pending(first && pokes % 3 ? 28 : 30);
            if (first && pokes % 3 == 0) board->set_irq_pending(28);
            core->at_instruction(core->counters().instructions + (first ? 3 : 41), poke);
        };
        core->at_instruction(41, poke);
        RunResult r = core->run(ms(400));
        EXPECT_FALSE(r.failure) << r.reason;
        seen.counters = core->counters();
        seen.console = console();
        seen.end = r.end;
        return seen;
    };
    const Seen in_place = run(false), between = run(true);
    EXPECT_GT(in_place.counters.tail_chains, 4u);
    EXPECT_GT(in_place.counters.preemptions, 4u);
    EXPECT_EQ(in_place.events, between.events);
    EXPECT_EQ(in_place.hash, between.hash);
    EXPECT_EQ(in_place.counters.instructions, between.counters.instructions);
    EXPECT_EQ(in_place.counters.cycles, between.counters.cycles);
    EXPECT_EQ(in_place.counters.jumped, between.counters.jumped);
    EXPECT_EQ(in_place.counters.tail_chains, between.counters.tail_chains);
    EXPECT_EQ(in_place.counters.mmio_reads + in_place.counters.mmio_writes,
              between.counters.mmio_reads + between.counters.mmio_writes);
    EXPECT_EQ(in_place.console, between.console);
    EXPECT_EQ(in_place.end, between.end);
}

TEST_F(EmuTest, AStackThatOverflowsEndsTheRunNamingWhere) {
    start_core();
    ASSERT_FALSE(core->run(ms(1800)).failure);
    while (core->ipsr() != 0) ASSERT_FALSE(core->run(board->now() + sim::us(20)).failure);
    // The idle loop with almost no stack left: the control cycle's handler runs off it.
    core->set_reg(Reg::SP, core->stack_limit() + 48);
    RunResult r = core->run(ms(1830));
    ASSERT_TRUE(r.failure);
    EXPECT_NE(r.reason.find("stack overflow"), std::string::npos) << r.reason;
    EXPECT_NE(r.reason.find("PC 0x08"), std::string::npos) << r.reason;
}

// Small programs in SRAM that do what the image must never do.
struct FaultCase {
    const char* name;
    std::vector<uint16_t> code;
    uint32_t r1;
    const char* reason;
};

TEST_F(EmuTest, FailuresEndTheRunWithPcSymbolAndReason) {
    const FaultCase cases[] = {
        {"unmodelled register", {0x6808, 0xE7FE}, 0x40007400, "unmodelled"},       // ldr r0,[r1]
        {"write to flash", {0x6008, 0xE7FE}, 0x08000100, "read-only"},             // str r0,[r1]
        {"undefined instruction", {0xDE00, 0xE7FE}, 0, "undefined instruction"},   // udf
        {"jump out of memory", {0x4708}, 0x30000001, "0x30000000"},                // bx r1
        {"exception return in thread mode", {0x4708}, 0xFFFFFFF9, "thread mode"},  // bx r1
        {"no memory", {0x6808, 0xE7FE}, 0x60000000, "0x60000000"},                 // ldr r0,[r1]
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_board();
        start_core();
        ASSERT_FALSE(core->run(ms(300)).failure);
        uint32_t at = 0x20003000;
        for (size_t i = 0; i < c.code.size(); i += 2)
            core->write32(at + 2 * i,
                          c.code[i] | (i + 1 < c.code.size() ? c.code[i + 1] << 16 : 0));
        core->set_reg(Reg::R1, c.r1);
        core->set_reg(Reg::PC, at);
        RunResult r = core->run(ms(310));
        ASSERT_TRUE(r.failure);
        EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
        EXPECT_NE(r.reason.find("PC 0x"), std::string::npos) << r.reason;
    }
}

// Halfwords into SRAM at `at`, two to a word.
void load_program(CortexM3& core, uint32_t at, const std::vector<uint16_t>& code) {
    for (size_t i = 0; i < code.size(); i += 2)
        core.write32(at + 2 * static_cast<uint32_t>(i),
                     code[i] | (i + 1 < code.size() ? uint32_t{code[i + 1]} << 16 : 0));
}

TEST_F(EmuTest, CodeInSramThatAStoreRewritesRunsAsRewritten) {
    start_core();
    ASSERT_FALSE(core->run(ms(300)).failure);
    const uint32_t at = 0x20003000;
    load_program(*core, at,
                 {
                     0x2001,  // at: movs r0, #1  (the store makes it movs r0, #2)
                     0x2A00,  //     cmp r2, #0
                     0xD102,  //     bne done
                     0x2201,  //     movs r2, #1
                     0x800B,  //     strh r3, [r1]
                     0xE7F9,  //     b at
                     0xE7FE,  // done: b .
                 });
    core->set_sys_reg(SysReg::PRIMASK, 1);
    core->set_reg(Reg::R1, at);
    core->set_reg(Reg::R2, 0);
    core->set_reg(Reg::R3, 0x2002);
    core->set_reg(Reg::PC, at);
    ASSERT_FALSE(core->run(ms(301)).failure);
    EXPECT_EQ(core->reg(Reg::PC), at + 12);
    EXPECT_EQ(core->reg(Reg::R0), 2u);  // not the translation of the old instruction
}

TEST_F(EmuTest, ALoopWaitingForAFlagJumpsToItOnlyIfItGoesRoundAgain) {
    // The microsecond delay's shape: start SysTick, poll CTRL, then flip PB12.
    struct Case {
        const char* loop;
        std::vector<uint16_t> halfwords;  // at offset 8, branching back there
        double min_us, max_us;            // from the start to the flip
        uint64_t reads;
    } cases[] = {
        // Until the count flag: 901 clocks of 9 MHz. One read finds it clear, the loop goes
        // round, time jumps, the next read finds it set.
        {"ldr; and.w r2, #0x10001; cmp r2, #1; beq",
         {0x691A, 0xF002, 0x1201, 0x2A01, 0xD0FA},
         100.1,
         100.6,
         2},
        // Until ENABLE, already set: the first read ends the loop and no time is skipped,
        // although the flag the counter will raise is still clear.
        {"ldr; lsls r2, #31; beq", {0x691A, 0x07D2, 0xD0FC}, 0.0, 0.5, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.loop);
        fresh_board();
        start_core();
        ASSERT_FALSE(core->run(ms(300)).failure);
        std::vector<uint16_t> program = {
            0x6158,  // str r0, [r3, #20]   LOAD
            0x619A,  // str r2, [r3, #24]   VAL = 0
            0x2201,  // movs r2, #1
            0x611A,  // str r2, [r3, #16]   CTRL: on
        };
        program.insert(program.end(), c.halfwords.begin(), c.halfwords.end());
        program.push_back(0x602C);  // str r4, [r5]        GPIOB->ODR
        program.push_back(0xE7FE);  // b .
        const uint32_t at = 0x20003000;
        load_program(*core, at, program);
        const uint32_t odr = 0x40010C0C, crh = 0x40010C04;
        board->write(crh, (board->read(crh, 4) & ~0xF0000u) | 0x30000u, 4);  // PB12: out
        sim::Ticks flipped = 0;
        board->pins().listen({sim::PB, 12}, [&](sim::PinId, bool) {
            if (!flipped) flipped = board->now();
        });
        core->set_sys_reg(SysReg::PRIMASK, 1);  // nothing else reads a register meanwhile
        core->set_reg(Reg::R0, 900);
        core->set_reg(Reg::R2, 0);
        core->set_reg(Reg::R3, 0xE000E000);
        core->set_reg(Reg::R4, board->read(odr, 4) ^ (1u << 12));
        core->set_reg(Reg::R5, odr);
        core->set_reg(Reg::PC, at);
        const sim::Ticks start = board->now();
        const uint64_t reads = core->counters().mmio_reads;
        ASSERT_FALSE(core->run(start + ms(1)).failure);
        ASSERT_NE(flipped, 0u);
        const double waited_us = static_cast<double>(flipped - start) / sim::us(1);
        EXPECT_GE(waited_us, c.min_us);
        EXPECT_LE(waited_us, c.max_us);
        EXPECT_EQ(core->counters().mmio_reads - reads, c.reads);
    }
}

TEST_F(EmuTest, AHandlerThatReturnsWithABadExcReturnEndsTheRun) {
    start_core();
    ASSERT_FALSE(core->run(ms(300)).failure);
    // A vector table in SRAM whose TIM2 handler returns with 0xFFFFFFF5.
    uint32_t table = 0x20003000, handler = 0x20003200;
    for (unsigned i = 0; i < 64; ++i)
        core->write32(table + 4 * i, core->read32(0x08000000 + 4 * i));
    core->write32(table + 4 * (16 + 28), handler | 1);
    core->write32(handler, 0x000AF06F);      // mvn r0, #10
    core->write32(handler + 4, 0x47004700);  // bx r0
    board->write(0xE000ED08, table, 4);
    board->set_irq_pending(28);
    RunResult r = core->run(ms(310));
    ASSERT_TRUE(r.failure);
    EXPECT_NE(r.reason.find("EXC_RETURN 0xFFFFFFF5"), std::string::npos) << r.reason;
}

}  // namespace
}  // namespace vardo::emu::testing
