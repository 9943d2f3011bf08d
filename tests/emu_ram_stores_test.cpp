// Guest stores to SRAM over code that has run from there: the engine must translate the new
// code, also with the short way for stores to RAM (VARDO_EMU_FAST_RAM_STORES), which skips
// the engine's look for translated code while no code has run from SRAM.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "emu/cortex_m3.h"
#include "emu/elf_image.h"
#include "emu/ram_writes.h"
#include "sim/mcu/board.h"

namespace vardo::emu::testing {
namespace {

// A flash image of its own: the vector table and `code` at 0x08000040 (the reset handler).
ElfImage image_with(const std::vector<uint16_t>& code) {
    const uint32_t stack_top = kSramBase + kSramSize, entry = kFlashBase + 0x40;
    std::vector<uint8_t> flash(0x40 + 2 * code.size(), 0);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) flash[at + k] = static_cast<uint8_t>(v >> (8 * k));
    };
    put32(0, stack_top);
    put32(4, entry | 1);
    for (size_t i = 0; i < code.size(); ++i) {
        flash[0x40 + 2 * i] = static_cast<uint8_t>(code[i]);
        flash[0x40 + 2 * i + 1] = static_cast<uint8_t>(code[i] >> 8);
    }
    return ElfImage::from_parts(
        "self-modifying program", {{kFlashBase, flash}},
        {{"Reset_Handler", entry, static_cast<uint32_t>(2 * code.size()), true},
         {"__stack_limit__", stack_top - 1024, 0, false},
         {"__stack_top__", stack_top, 0, false},
         {"__heap_start__", stack_top - 2048, 0, false},
         {"__heap_end__", stack_top - 1024, 0, false}});
}

TEST(EmuRamStores, CodeTheGuestWritesToSramRunsAndRunsAgainAsOverwritten) {
    // From flash: write a routine to SRAM, call it, overwrite it, call it again.
    const ElfImage image = image_with({
        0xF241, 0x0100,  // movw r1, #0x1000
        0xF2C2, 0x0100,  // movt r1, #0x2000      r1: the routine, 0x20001000
        0xF242, 0x0201,  // movw r2, #0x2001
        0xF2C4, 0x7270,  // movt r2, #0x4770      movs r0, #1; bx lr
        0x600A,          // str r2, [r1]
        0x1C4B,          // adds r3, r1, #1
        0x4798,          // blx r3
        0x4604,          // mov r4, r0
        0xF242, 0x0202,  // movw r2, #0x2002
        0xF2C4, 0x7270,  // movt r2, #0x4770      movs r0, #2; bx lr
        0x600A,          // str r2, [r1]
        0x4798,          // blx r3
        0x4605,          // mov r5, r0
        0xE7FE,          // b .
    });
    sim::Board board;
    CortexM3 core(board, image);
    // In a process where no code has run from SRAM yet, the first store takes the short way
    // (when built with it), and the routine's first run ends it.
    const bool fast = ram_writes_fast();
    const uint64_t short_way = ram_writes_skipped() + ram_writes_unmarked();

    RunResult r = core.run(sim::ms(1));
    ASSERT_FALSE(r.failure) << r.reason;
    EXPECT_EQ(core.reg(Reg::PC), kFlashBase + 0x40 + 0x26);  // at the closing b .
    EXPECT_EQ(core.reg(Reg::R4), 1u);
    EXPECT_EQ(core.reg(Reg::R5), 2u) << "the second call ran the routine as first translated";
    if (fast) {
        EXPECT_GT(ram_writes_skipped() + ram_writes_unmarked(), short_way);
        EXPECT_FALSE(ram_writes_fast());
    }
}

}  // namespace
}  // namespace vardo::emu::testing
