#include "emu/cycle_model.h"

#include <bit>

namespace vardo::emu {

namespace {

// Instructions that can move SP down: the stack check looks at SP after a block with one.
// Generous on purpose (an ADD to SP counts too): a needless look costs a register read.
bool writes_sp16(uint16_t hw) {
    return (hw & 0xFE00) == 0xB400 ||  // PUSH
           (hw & 0xFF80) == 0xB080 ||  // SUB SP, SP, #imm
           (hw & 0xFD87) == 0x4485;    // ADD SP, Rm / MOV SP, Rm
}

bool writes_sp32(uint16_t hw1, uint16_t hw2) {
    const unsigned rn = hw1 & 0xF, rd = (hw2 >> 8) & 0xF, rt = hw2 >> 12;
    if ((hw1 & 0xFE00) == 0xE800)  // LDM/STM, LDRD/STRD: writeback to SP
        return rn == 13 && (hw1 & 0x20);
    if ((hw1 & 0xFE00) == 0xF800)  // load/store single: writeback to SP, or a load into it
        return (rn == 13 && !(hw1 & 0x80) && (hw2 & 0x900) == 0x900) || ((hw1 & 0x10) && rt == 13);
    if ((hw1 & 0xFFF0) == 0xF380 && (hw2 & 0xD000) == 0x8000)  // MSR MSP/PSP
        return (hw2 & 0xFF) == 8 || (hw2 & 0xFF) == 9;
    // Data processing (immediate, shifted or plain register) with SP as the destination.
    if ((hw1 & 0xF800) == 0xF000 && !(hw2 & 0x8000)) return rd == 13;
    if ((hw1 & 0xFE00) == 0xEA00 || (hw1 & 0xFF00) == 0xFA00) return rd == 13;
    return false;
}

// What an instruction is to a loop that only waits for a flag: a load from a fixed address,
// a conditional branch, a store, or something that touches nothing but registers and flags.
// Anything else (a call, a write to SP, a hint such as WFI, a load of several words, ...)
// is Other.
enum class PollRole { Load, Store, CondBranch, Register, Other };

PollRole poll_role16(uint16_t hw, int32_t& offset) {
    if ((hw & 0xC000) == 0x0000) return PollRole::Register;  // shifts, add/sub, mov/cmp imm8
    if ((hw & 0xFC00) == 0x4000) return PollRole::Register;  // data processing
    if ((hw & 0xFF00) == 0x4500) return PollRole::Register;  // CMP high registers
    if ((hw & 0xF800) == 0x4800) return PollRole::Load;      // LDR literal
    if ((hw & 0xF000) == 0x5000)  // register offset: STR, STRH, STRB, then the loads
        return (hw & 0x0E00) >= 0x0600 ? PollRole::Load : PollRole::Store;
    if ((hw & 0xE000) == 0x6000 || (hw & 0xF000) == 0x8000 || (hw & 0xF000) == 0x9000)
        return (hw & 0x0800) ? PollRole::Load : PollRole::Store;  // immediate, halfword, SP
    if ((hw & 0xFF00) == 0xB200 || (hw & 0xFF00) == 0xBA00)
        return PollRole::Register;  // extend, REV
    if (hw == 0xBF00 || ((hw & 0xFF00) == 0xBF00 && (hw & 0xF)))
        return PollRole::Register;  // NOP, IT
    if ((hw & 0xF000) == 0xD000 && (hw & 0x0F00) < 0x0E00) {
        offset = static_cast<int8_t>(hw & 0xFF) * 2 + 4;
        return PollRole::CondBranch;
    }
    return PollRole::Other;
}

PollRole poll_role32(uint16_t hw1, uint16_t hw2, int32_t& offset) {
    const unsigned rd = (hw2 >> 8) & 0xF;
    if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0xD000) == 0x8000 && (hw1 & 0x0380) != 0x0380) {
        // B<cond>.W: S:J2:J1:imm6:imm11:0
        uint32_t imm = ((hw1 & 0x3F) << 12) | ((hw2 & 0x7FF) << 1) | ((hw2 & 0x2000) << 5) |
                       ((hw2 & 0x0800) << 8) | ((hw1 & 0x0400) << 10);
        offset = static_cast<int32_t>(imm << 11) / (1 << 11) + 4;
        return PollRole::CondBranch;
    }
    if ((hw1 & 0xF800) == 0xF000 && !(hw2 & 0x8000))  // data processing, immediate
        return rd == 13 ? PollRole::Other : PollRole::Register;
    if ((hw1 & 0xFE00) == 0xEA00) return rd == 13 ? PollRole::Other : PollRole::Register;
    if ((hw1 & 0xFF00) == 0xFA00 || (hw1 & 0xFF00) == 0xFB00) return PollRole::Register;
    if ((hw1 & 0xFE10) == 0xF800) return PollRole::Store;  // store single
    if ((hw1 & 0xFE10) == 0xF810) {  // load single; one that moves its base is not fixed
        bool fixed = (hw1 & 0x80) || (hw1 & 0xF) == 0xF || !(hw2 & 0x800) || (hw2 & 0xF00) == 0xC00;
        return fixed && (hw2 >> 12) != 13 && (hw2 >> 12) != 15 ? PollRole::Load : PollRole::Other;
    }
    return PollRole::Other;
}

// A block that ends in a loop: from some point on it loads one value, looks at it and
// branches back to that point (a wait for a flag, whose iterations change nothing until the
// value read does), and before that point it reads no memory, so every read the block makes
// is the loop's. A block that is all loop is one too; the first pass may come in from above.
bool ends_in_poll_loop(const uint8_t* code, uint32_t size) {
    PollRole roles[64];
    uint32_t at[64];
    unsigned n = 0;
    int32_t offset = 0;
    uint32_t i = 0;
    while (i + 2 <= size) {
        if (n == 64) return false;
        uint16_t hw = static_cast<uint16_t>(code[i] | code[i + 1] << 8);
        at[n] = i;
        if ((hw >> 11) >= 0x1D) {
            if (i + 4 > size) return false;
            roles[n++] =
                poll_role32(hw, static_cast<uint16_t>(code[i + 2] | code[i + 3] << 8), offset);
            i += 4;
        } else {
            roles[n++] = poll_role16(hw, offset);
            i += 2;
        }
    }
    if (n < 2 || roles[n - 1] != PollRole::CondBranch) return false;
    const int64_t target = int64_t{at[n - 1]} + offset;
    unsigned loads = 0;
    bool starts_on_instruction = false;
    for (unsigned k = 0; k + 1 < n; ++k) {
        const bool in_loop = at[k] >= target;
        starts_on_instruction |= at[k] == target;
        if (roles[k] == PollRole::Register) continue;
        if (in_loop && roles[k] == PollRole::Load) {
            ++loads;
            continue;
        }
        if (!in_loop && roles[k] == PollRole::Store) continue;
        return false;
    }
    return starts_on_instruction && loads == 1;
}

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
            c.writes_sp |= writes_sp32(hw, hw2);
            i += 4;
        } else {
            c.cycles += cost16(hw, c);
            c.writes_sp |= writes_sp16(hw);
            i += 2;
        }
    }
    c.self_loop = size == 2 && code[0] == 0xFE && code[1] == 0xE7;  // b .
    c.poll_loop = ends_in_poll_loop(code, size);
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
