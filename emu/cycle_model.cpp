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
// a conditional branch, a store, or something that touches nothing but registers and flags;
// with the registers and flags it reads and writes. Anything else (a call, a write to SP,
// IT, a hint such as WFI, a load of several words, ...) is Other.
enum class PollRole { Load, Store, CondBranch, Register, Other };
struct PollStep {
    PollRole role = PollRole::Other;
    uint32_t reads = 0, writes = 0;  // r0..r15 as bits 0..15, then the flags below
    int32_t offset = 0;              // CondBranch: to its target from the instruction's address
};
constexpr uint32_t kNZ = 1u << 16, kC = 1u << 17, kV = 1u << 18, kNZCV = kNZ | kC | kV;

uint32_t r(unsigned n) {
    return 1u << (n & 15);
}

// The flags a condition looks at.
uint32_t cond_reads(unsigned cond) {
    static const uint32_t by_cond[14] = {kNZ,      kNZ,      kC,       kC,       kNZ,
                                         kNZ,      kV,       kV,       kC | kNZ, kC | kNZ,
                                         kNZ | kV, kNZ | kV, kNZ | kV, kNZ | kV};
    return cond < 14 ? by_cond[cond] : kNZCV;
}

PollStep poll_step16(uint16_t hw) {
    const unsigned lo = hw & 7, mid = (hw >> 3) & 7, hi = (hw >> 6) & 7, top = (hw >> 8) & 7;
    if ((hw & 0xE000) == 0x0000) {
        if ((hw & 0x1800) != 0x1800) {  // LSL, LSR, ASR immediate; LSLS #0 keeps C
            const bool keeps_c = (hw & 0x1800) == 0 && ((hw >> 6) & 31) == 0;
            return {PollRole::Register, r(mid), r(lo) | kNZ | (keeps_c ? 0 : kC)};
        }
        uint32_t reads = r(mid) | ((hw & 0x0400) ? 0 : r(hi));  // ADD, SUB register or imm3
        return {PollRole::Register, reads, r(lo) | kNZCV};
    }
    if ((hw & 0xE000) == 0x2000) {  // MOV, CMP, ADD, SUB imm8
        const unsigned op = (hw >> 11) & 3;
        if (op == 0) return {PollRole::Register, 0, r(top) | kNZ};
        if (op == 1) return {PollRole::Register, r(top), kNZCV};
        return {PollRole::Register, r(top), r(top) | kNZCV};
    }
    if ((hw & 0xFC00) == 0x4000) {  // data processing
        const unsigned op = (hw >> 6) & 15;
        const bool compare = op == 8 || op == 10 || op == 11;  // TST, CMP, CMN
        const uint32_t dest = compare ? 0 : r(lo);
        switch (op) {
            case 2:
            case 3:
            case 4:
            case 7:  // shifts by a register: by 0 C stays
                return {PollRole::Register, r(lo) | r(mid) | kC, dest | kNZ | kC};
            case 5:
            case 6:  // ADC, SBC
                return {PollRole::Register, r(lo) | r(mid) | kC, dest | kNZCV};
            case 9:
            case 10:
            case 11:  // RSB, CMP, CMN
                return {PollRole::Register, r(lo) | r(mid), dest | kNZCV};
            default:  // AND, EOR, TST, ORR, MUL, BIC, MVN
                return {PollRole::Register, r(lo) | r(mid), dest | kNZ};
        }
    }
    if ((hw & 0xFF00) == 0x4500)  // CMP high registers
        return {PollRole::Register, r(lo | ((hw >> 4) & 8)) | r((hw >> 3) & 15), kNZCV};
    if ((hw & 0xF800) == 0x4800) return {PollRole::Load, r(15), r(top)};  // LDR literal
    if ((hw & 0xF000) == 0x5000)  // register offset: STR, STRH, STRB, then the loads
        return (hw & 0x0E00) >= 0x0600 ? PollStep{PollRole::Load, r(mid) | r(hi), r(lo)}
                                       : PollStep{PollRole::Store, 0, 0};
    if ((hw & 0xE000) == 0x6000 || (hw & 0xF000) == 0x8000)  // immediate, halfword
        return (hw & 0x0800) ? PollStep{PollRole::Load, r(mid), r(lo)}
                             : PollStep{PollRole::Store, 0, 0};
    if ((hw & 0xF000) == 0x9000)  // SP-relative
        return (hw & 0x0800) ? PollStep{PollRole::Load, r(13), r(top)}
                             : PollStep{PollRole::Store, 0, 0};
    if ((hw & 0xFF00) == 0xB200 || (hw & 0xFF00) == 0xBA00)  // extend, REV
        return {PollRole::Register, r(mid), r(lo)};
    if (hw == 0xBF00) return {PollRole::Register, 0, 0};  // NOP
    if ((hw & 0xF000) == 0xD000 && (hw & 0x0F00) < 0x0E00)
        return {PollRole::CondBranch, cond_reads((hw >> 8) & 15), 0,
                static_cast<int8_t>(hw & 0xFF) * 2 + 4};
    return {};
}

PollStep poll_step32(uint16_t hw1, uint16_t hw2) {
    const unsigned rn = hw1 & 15, rd = (hw2 >> 8) & 15, rt = hw2 >> 12, rm = hw2 & 15;
    const bool s = hw1 & 0x10;
    if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0xD000) == 0x8000 && (hw1 & 0x0380) != 0x0380) {
        // B<cond>.W: S:J2:J1:imm6:imm11:0
        uint32_t imm = ((hw1 & 0x3F) << 12) | ((hw2 & 0x7FF) << 1) | ((hw2 & 0x2000) << 5) |
                       ((hw2 & 0x0800) << 8) | ((hw1 & 0x0400) << 10);
        return {PollRole::CondBranch, cond_reads((hw1 >> 6) & 15), 0,
                static_cast<int32_t>(imm << 11) / (1 << 11) + 4};
    }
    if ((hw1 & 0xFE10) == 0xF800) return {PollRole::Store, 0, 0};  // store single
    if ((hw1 & 0xFE10) == 0xF810) {  // load single; one that moves its base is not fixed
        const bool imm12 = (hw1 & 0x80) || rn == 15, reg = !(hw2 & 0x800);
        if (!(imm12 || reg || (hw2 & 0xF00) == 0xC00) || rt == 13 || rt == 15) return {};
        return {PollRole::Load, r(rn) | (!imm12 && reg ? r(rm) : 0), r(rt)};
    }
    if (rd == 13) return {};                     // data processing that moves SP
    const uint32_t dest = rd == 15 ? 0 : r(rd);  // Rd 15: a compare
    const uint32_t src = rn == 15 ? 0 : r(rn);
    const unsigned op = (hw1 >> 5) & 15;
    const bool arithmetic = op >= 8, with_carry = op == 10 || op == 11;  // ADC, SBC
    if ((hw1 & 0xFA00) == 0xF000 && !(hw2 & 0x8000)) {  // data processing, modified immediate
        uint32_t reads = src | (with_carry ? kC : 0), writes = dest;
        // A logical op takes C from a rotated constant, else leaves it.
        const bool rotated = (hw1 & 0x0400) || (hw2 & 0x4000);
        if (s) writes |= arithmetic ? kNZCV : (rotated ? kNZ | kC : kNZ);
        return {PollRole::Register, reads, writes};
    }
    if ((hw1 & 0xFA00) == 0xF200 && !(hw2 & 0x8000))  // plain immediate (MOVT, BFI keep Rd)
        return {PollRole::Register, src | dest, dest};
    if ((hw1 & 0xFE00) == 0xEA00) {  // data processing, shifted register (RRX reads C)
        uint32_t reads = src | r(rm) | kC, writes = dest;
        if (s) writes |= arithmetic ? kNZCV : kNZ | kC;
        return {PollRole::Register, reads, writes};
    }
    if ((hw1 & 0xFF00) == 0xFA00) {  // data processing, register: shifts may set NZ and C
        const bool shift = (hw1 & 0x80) == 0 && (hw2 & 0xF0) == 0;
        return {PollRole::Register, r(rn) | r(rm) | (shift && s ? kC : 0),
                dest | (shift && s ? kNZ | kC : 0)};
    }
    if ((hw1 & 0xFFF0) == 0xFB00 || (hw1 & 0xFFD0) == 0xFB90)  // MUL, MLA, MLS; SDIV, UDIV
        return {PollRole::Register, r(rn) | r(rm) | (rt == 15 ? 0 : r(rt)), dest};
    return {};
}

// A block that ends in a loop: from some point on it loads one value, looks at it and
// branches back to that point, and before that point it reads no memory, so every read the
// block makes is the loop's. Nothing a pass computes may feed the next pass (no counter,
// no carry), so every pass that reads the same value does the same: until the value read
// changes, further passes change nothing but the time. Returns the loop's start (its offset
// in the block), or -1.
int32_t poll_loop_start(const uint8_t* code, uint32_t size) {
    PollStep steps[64];
    uint32_t at[64];
    unsigned n = 0;
    uint32_t i = 0;
    while (i + 2 <= size) {
        if (n == 64) return -1;
        uint16_t hw = static_cast<uint16_t>(code[i] | code[i + 1] << 8);
        at[n] = i;
        if ((hw >> 11) >= 0x1D) {
            if (i + 4 > size) return -1;
            steps[n++] = poll_step32(hw, static_cast<uint16_t>(code[i + 2] | code[i + 3] << 8));
            i += 4;
        } else {
            steps[n++] = poll_step16(hw);
            i += 2;
        }
    }
    if (n < 2 || steps[n - 1].role != PollRole::CondBranch) return -1;
    const int64_t target = int64_t{at[n - 1]} + steps[n - 1].offset;
    unsigned loads = 0;
    bool starts_on_instruction = false;
    uint32_t written = 0, live_in = 0, loop_writes = 0;
    for (unsigned k = 0; k < n; ++k) {
        const PollStep& st = steps[k];
        if (at[k] < target) {  // before the loop: stores and register work only
            if (st.role != PollRole::Register && st.role != PollRole::Store) return -1;
            continue;
        }
        starts_on_instruction |= at[k] == target;
        if (st.role == PollRole::Load)
            ++loads;
        else if (st.role != PollRole::Register && k != n - 1)
            return -1;
        live_in |= st.reads & ~written;
        written |= st.writes;
        loop_writes |= st.writes;
    }
    if (!starts_on_instruction || loads != 1 || (live_in & loop_writes)) return -1;
    return static_cast<int32_t>(target);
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
    c.poll_start = poll_loop_start(code, size);
    return c;
}

}  // namespace vardo::emu
