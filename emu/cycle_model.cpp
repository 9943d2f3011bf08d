#include "emu/cycle_model.h"

#include <bit>

namespace vardo::emu {

namespace {

uint32_t cost16(uint16_t hw, BlockCost& c) {
    if ((hw & 0xF800) == 0x4800) {  // LDR Rt, [PC, #imm]
        ++c.literal_loads;
        return 2;
    }
    if ((hw & 0xF000) == 0x5000 || (hw & 0xE000) == 0x6000 || (hw & 0xF000) == 0x8000 ||
        (hw & 0xF000) == 0x9000)
        return 2;  // load/store: register offset, immediate, halfword, SP-relative
    if ((hw & 0xFE00) == 0xB400 || (hw & 0xFE00) == 0xBC00)  // PUSH / POP
        return 1 + std::popcount(static_cast<unsigned>(hw & 0x1FF));
    if ((hw & 0xF000) == 0xC000)  // LDM / STM
        return 1 + std::popcount(static_cast<unsigned>(hw & 0xFF));
    if (hw == 0xB662) c.enables_interrupts = true;  // CPSIE i
    return 1;
}

uint32_t cost32(uint16_t hw1, uint16_t hw2, BlockCost& c) {
    if ((hw1 & 0xFE00) == 0xF800) {  // load/store single, any width
        if ((hw1 & 0x0010) && (hw1 & 0x000F) == 0xF) ++c.literal_loads;  // load via PC
        return 2;
    }
    if ((hw1 & 0xFE40) == 0xE840) return 3;  // LDRD/STRD (and exclusives)
    if ((hw1 & 0xFE40) == 0xE800)            // LDM/STM (.W)
        return 1 + std::popcount(static_cast<unsigned>(hw2));
    if ((hw1 & 0xFFD0) == 0xFB90) return 7;  // SDIV / UDIV
    if ((hw1 & 0xFF90) == 0xFB80) return 4;  // SMULL/UMULL/SMLAL/UMLAL
    if ((hw1 & 0xFFF0) == 0xFB00) return (hw2 & 0xF000) == 0xF000 ? 1 : 2;  // MUL / MLA, MLS
    return 1;
}

}  // namespace

BlockCost block_cost(const uint8_t* code, uint32_t size) {
    BlockCost c;
    uint32_t i = 0;
    while (i + 2 <= size) {
        uint16_t hw = static_cast<uint16_t>(code[i] | code[i + 1] << 8);
        ++c.instructions;
        if ((hw >> 11) >= 0x1D && i + 4 <= size) {
            uint16_t hw2 = static_cast<uint16_t>(code[i + 2] | code[i + 3] << 8);
            c.cycles += cost32(hw, hw2, c);
            i += 4;
        } else {
            c.cycles += cost16(hw, c);
            i += 2;
        }
    }
    c.self_loop = size == 2 && code[0] == 0xFE && code[1] == 0xE7;  // b .
    return c;
}

uint32_t bus_cycles(uint32_t address) {
    if (address >= 0xE0000000u) return 0;  // private peripheral bus
    if (address >= 0x42000000u) address = 0x40000000u + ((address - 0x42000000u) >> 5);
    if (address >= 0x40018000u) return 1;  // AHB: RCC, FLASH
    if (address >= 0x40010000u) return 2;  // APB2
    return 3;                              // APB1
}

}  // namespace vardo::emu
