// The emulated core's cycle model: what a straight run of Thumb-2 code costs.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "emu/cycle_model.h"

namespace vardo::emu {
namespace {

BlockCost cost(const std::vector<uint16_t>& halfwords) {
    std::vector<uint8_t> bytes;
    for (uint16_t h : halfwords) {
        bytes.push_back(static_cast<uint8_t>(h & 0xFF));
        bytes.push_back(static_cast<uint8_t>(h >> 8));
    }
    return block_cost(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

struct Row {
    const char* code;
    std::vector<uint16_t> halfwords;
    uint32_t instructions, cycles, literal_loads;
};

TEST(EmuCycleModel, ChargesEachKindOfInstructionItsCycles) {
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
        EXPECT_FALSE(c.self_loop);
    }
}

TEST(EmuCycleModel, KnowsTheIdleLoopAndInterruptEnable) {
    EXPECT_TRUE(cost({0xE7FE}).self_loop);            // b .
    EXPECT_FALSE(cost({0x2001, 0xE7FE}).self_loop);   // a longer block is not the idle loop
    EXPECT_TRUE(cost({0xB662}).enables_interrupts);   // cpsie i
    EXPECT_FALSE(cost({0xB672}).enables_interrupts);  // cpsid i
}

TEST(EmuCycleModel, PeripheralAccessesWaitForTheirBus) {
    EXPECT_EQ(bus_cycles(0x40000024), 3u);  // TIM2 on APB1
    EXPECT_EQ(bus_cycles(0x40010C0C), 2u);  // GPIOB on APB2
    EXPECT_EQ(bus_cycles(0x40021000), 1u);  // RCC on AHB
    EXPECT_EQ(bus_cycles(0xE000E010), 0u);  // SysTick in the core
    EXPECT_EQ(bus_cycles(0x42218180), 2u);  // bit-band alias of GPIOB->IDR
}

}  // namespace
}  // namespace vardo::emu
