// The emulated core's cycle model: what a straight run of Thumb-2 code costs.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "emu/cycle_model.h"

namespace vardo::emu {
namespace {

// Lays the halfwords out as Thumb code sits in memory, low byte first, so 0x2001 becomes the bytes
// 01 20. A 32-bit instruction takes two entries, leading halfword first: {0xF8D1, 0x0100} becomes
// D1 F8 00 01.
BlockCost cost(const std::vector<uint16_t>& halfwords) {
    std::vector<uint8_t> bytes;
    for (uint16_t h : halfwords) {
        bytes.push_back(static_cast<uint8_t>(h & 0xFF));
        bytes.push_back(static_cast<uint8_t>(h >> 8));
    }
    // The length is in bytes, twice the number of halfwords.
    return block_cost(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

struct Row {
    const char* code;
    std::vector<uint16_t> halfwords;
    // A literal load counts in both of the last two fields: its 2 cycles are in cycles, and
    // literal_loads counts it once more.
    uint32_t instructions, cycles, literal_loads;
};

TEST(EmuCycleModel, ChargesEachKindOfInstructionItsCycles) {
    // Multiple transfers cost one cycle plus one per register: push {r4, r5, lr} is 1 + 3 = 4, and
    // pop {r4-r7, pc} is 1 + 5 = 6, with nothing added for loading the PC. mul.w and mla share
    // their first halfword, so only the second (0xF002 against 0x3002) separates 1 cycle from 2.
    const Row rows[] = {
        {"movs r0, #1", {0x2001}, 1, 1, 0},
        {"adds r0, r1, r2", {0x1888}, 1, 1, 0},
        {"ldr r0, [r1]", {0x6808}, 1, 2, 0},
        {"str r0, [sp, #4]", {0x9001}, 1, 2, 0},
        {"ldrh r0, [r1, #2]", {0x8848}, 1, 2, 0},
        {"ldr r0, [r1, r2]", {0x5888}, 1, 2, 0},
        {"ldr r0, [pc, #8] (literal)", {0x4802}, 1, 2, 1},
        {"push {r4, r5, lr}", {0xB530}, 1, 4, 0},
        {"pop {r4-r7, pc}", {0xBDF0}, 1, 6, 0},
        {"ldmia r0!, {r1, r2}", {0xC806}, 1, 3, 0},
        {"ldr.w r0, [r1, #256]", {0xF8D1, 0x0100}, 1, 2, 0},
        {"ldr.w r0, [pc, #4] (literal)", {0xF8DF, 0x0004}, 1, 2, 1},
        {"strd r0, r1, [sp]", {0xE9CD, 0x0100}, 1, 3, 0},
        {"stmdb sp!, {r4-r11, lr}", {0xE92D, 0x4FF0}, 1, 10, 0},
        {"udiv r0, r1, r2", {0xFBB1, 0xF0F2}, 1, 7, 0},
        {"sdiv r0, r1, r2", {0xFB91, 0xF0F2}, 1, 7, 0},
        {"umull r0, r1, r2, r3", {0xFBA2, 0x0103}, 1, 4, 0},
        {"mul.w r0, r1, r2", {0xFB01, 0xF002}, 1, 1, 0},
        {"mla r0, r1, r2, r3", {0xFB01, 0x3002}, 1, 2, 0},
        {"bl (32-bit), taken-ness charged on arrival", {0xF000, 0xF800}, 1, 1, 0},
        {"a straight run", {0x2001, 0x6808, 0xB530, 0x4802}, 4, 1 + 2 + 4 + 2, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.code);
        BlockCost c = cost(r.halfwords);
        EXPECT_EQ(c.instructions, r.instructions);
        EXPECT_EQ(c.cycles, r.cycles);
        EXPECT_EQ(c.literal_loads, r.literal_loads);
        // Holds for the bl row too: its offset is zero, which targets the following instruction,
        // not itself.
        EXPECT_FALSE(c.self_loop);
    }
}

TEST(EmuCycleModel, KnowsTheIdleLoopAndInterruptEnable) {
    // The offset is -4 and the PC reads 4 bytes ahead, so the branch lands on itself.
    EXPECT_TRUE(cost({0xE7FE}).self_loop);            // b .
    EXPECT_FALSE(cost({0x2001, 0xE7FE}).self_loop);   // a longer block is not the idle loop
    EXPECT_TRUE(cost({0xB662}).enables_interrupts);   // cpsie i
    EXPECT_FALSE(cost({0xB672}).enables_interrupts);  // cpsid i
}

TEST(EmuCycleModel, KnowsTheBlocksThatMayLowerTheStackPointer) {
    // Moves, loads and msr into SP count whatever value they bring, since the code alone does not
    // tell whether it is lower.
    const std::pair<const char*, std::vector<uint16_t>> lowering[] = {
        {"push {r4, lr}", {0xB510}},
        {"sub sp, #16", {0xB084}},
        {"mov sp, r0", {0x4685}},
        {"add sp, r1", {0x448D}},
        {"stmdb sp!, {r4-r11, lr}", {0xE92D, 0x4FF0}},
        {"str.w r0, [sp, #-4]!", {0xF84D, 0x0D04}},
        {"strd r0, r1, [sp, #-8]!", {0xE96D, 0x0102}},
        {"sub.w sp, sp, #256", {0xF5AD, 0x7D80}},
        {"subw sp, sp, #260", {0xF2AD, 0x1D04}},
        {"ldr.w sp, [r0]", {0xF8D0, 0xD000}},
        {"msr msp, r0", {0xF380, 0x8808}},
    };
    for (const auto& [code, halfwords] : lowering) {
        SCOPED_TRACE(code);
        EXPECT_TRUE(cost(halfwords).writes_sp);
    }
    // Near misses: SP is only read, or only raised by the pop. The two msr rows differ just in the
    // last byte, 0x08 for msp and 0x10 for primask.
    const std::pair<const char*, std::vector<uint16_t>> others[] = {
        {"pop {r4, pc}", {0xBD10}},
        {"str r0, [sp, #4]", {0x9001}},
        {"ldr.w r0, [sp, #8]", {0xF8DD, 0x0008}},
        {"add.w r0, sp, #16", {0xF10D, 0x0010}},
        {"mov r7, sp", {0x466F}},
        {"msr primask, r0", {0xF380, 0x8810}},
    };
    for (const auto& [code, halfwords] : others) {
        SCOPED_TRACE(code);
        EXPECT_FALSE(cost(halfwords).writes_sp);
    }
}

TEST(EmuCycleModel, KnowsALoopThatOnlyWaitsForAFlag) {
    struct Case {
        const char* code;
        std::vector<uint16_t> halfwords;
        // Otherwise the byte offset of the loop's first instruction, so 0 is a valid answer. In
        // the second case four 16-bit instructions come first, giving 8: the branch at byte 16
        // goes to 16 + 4 - 12.
        int32_t poll_start;  // -1: not such a loop
    } cases[] = {
        {"ldr; and.w; cmp; beq back", {0x691A, 0xF002, 0x1201, 0x2A01, 0xD0FA}, 0},
        {"stores first, then the loop",
         {0x6158, 0x619A, 0x2201, 0x611A, 0x691A, 0xF002, 0x1201, 0x2A01, 0xD0FA},
         8},
        {"ldr; lsls; bpl back", {0x6808, 0x0640, 0xD5FC}, 0},
        {"ldr; tst; beq.w back", {0x6808, 0x4208, 0xF43F, 0xAFFC}, 0},
        {"ldr.w; tst; beq back", {0xF8D1, 0x0010, 0x4208, 0xD0FB}, 0},
        {"a load before the loop", {0x6859, 0x691A, 0xF002, 0x1201, 0x2A01, 0xD0FA}, -1},
        {"a store in the loop", {0x6808, 0x6010, 0x4208, 0xD0FB}, -1},
        {"two loads in the loop", {0x6808, 0x684A, 0x4208, 0xD0FB}, -1},
        {"a load that moves its base", {0xF851, 0x0B04, 0x4208, 0xD0FB}, -1},
        {"a branch forward", {0x6808, 0x4208, 0xD000}, -1},
        {"an unconditional branch back", {0x6808, 0x4208, 0xE7FC}, -1},
        {"a branch into the middle of an instruction", {0xF8D1, 0x0010, 0x4208, 0xD0FC}, -1},
        {"wfi in the loop", {0x6808, 0xBF30, 0x4208, 0xD0FB}, -1},
        // What one pass computes feeds the next: skipping passes would change it.
        {"a counter: ldr; subs r2, #1; tst; beq", {0x6808, 0x3A01, 0x4208, 0xD0FB}, -1},
        {"a carry: ldr; adcs r2, r2; lsrs r0, #1; bcc", {0x6808, 0x4152, 0x0840, 0xD3FB}, -1},
        {"flags from the pass before: ldr; bcs (C set before the loop)", {0x6808, 0xD2FD}, 0},
        {"work on the value alone: ldr; adds r2, r0, #1; cmp r2, #5; bne",
         {0x6808, 0x1C42, 0x2A05, 0xD1FB},
         0},
    };
    // Data flow decides between similar loops: subs r2, #1 builds on the last pass's r2 and is
    // refused, while adds r2, r0, #1 recomputes r2 from the loaded value and is accepted. The load
    // before the loop is refused although the loop after it matches the first case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(cost(c.halfwords).poll_start, c.poll_start);
    }
}

TEST(EmuCycleModel, PeripheralAccessesWaitForTheirBus) {
    EXPECT_EQ(bus_cycles(0x40000024), 3u);  // TIM2 on APB1
    EXPECT_EQ(bus_cycles(0x40010C0C), 2u);  // GPIOB on APB2
    EXPECT_EQ(bus_cycles(0x40021000), 1u);  // RCC on AHB
    EXPECT_EQ(bus_cycles(0xE000E010), 0u);  // SysTick in the core
    // Each alias word stands for one bit, so the offset 0x218180 divided by 32 gives 0x10C0C, the
    // GPIOB address above, and the same cost.
    EXPECT_EQ(bus_cycles(0x42218180), 2u);  // bit-band alias of GPIOB->IDR
}

}  // namespace
}  // namespace vardo::emu
