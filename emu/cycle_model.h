// How many core cycles a run of Thumb-2 code costs on the STM32F103's Cortex-M3, as a
// model (Cortex-M3 Technical Reference Manual, instruction timing; RM0008, flash access):
//
//   data processing, MUL, not-taken branch, IT, CBZ not taken        1
//   LDR/STR (any width, any addressing)                               2
//   LDRD/STRD                                                         3
//   PUSH/POP/LDM/STM of N registers                                   1 + N
//   MLA/MLS                                                           2
//   long multiplies (UMULL, SMULL, UMLAL, SMLAL)                      4   (3..7 on the chip)
//   UDIV/SDIV                                                         7   (2..12, by operand size)
//   taken branch (anything that leaves a straight run of code)        + 2 + flash wait states
//   load from flash through the PC (literal pool)                     + flash wait states
//   peripheral access (added when it happens):  AHB (RCC, FLASH) + 1, APB2 + 2,
//     APB1 (half clock) + 3; a bit-band write is a read and a write on the bus
//   exception entry 12, return 10, tail-chain 6 (+ flash wait states for the vector fetch)
//
// The prefetch buffer hides the wait states of straight-line fetches (two wait states at
// 72 MHz, FLASH->ACR as the firmware sets it); a jump has to wait for the flash.
#pragma once

#include <cstdint>

namespace vardo::emu {

struct BlockCost {
    uint32_t instructions = 0;
    uint32_t cycles = 0;              // without flash wait states
    uint32_t literal_loads = 0;       // each adds the flash wait states
    bool self_loop = false;           // "b ." : the whole block branches to itself
    bool enables_interrupts = false;  // CPSIE: an exception may become due
    bool writes_sp = false;  // an instruction may lower SP (push, sub sp, a move to SP, ...)
    // Where the block's closing loop that only waits for a flag starts (its offset), -1 for
    // none: from there one load, register work that no later pass depends on, and a
    // conditional branch back, so a pass that reads the same value changes nothing.
    int32_t poll_start = -1;
};

// Cost of the straight run of Thumb code in `code` (the block's bytes, little-endian).
BlockCost block_cost(const uint8_t* code, uint32_t size);

// Extra cycles of a taken branch (pipeline refill) before the flash wait states.
constexpr uint32_t kBranchRefill = 2;
constexpr uint32_t kEntryCycles = 12, kReturnCycles = 10, kTailChainCycles = 6;

// Bus cycles a peripheral access adds, by the bus the address is on.
constexpr uint32_t bus_cycles(uint32_t address) {
    if (address >= 0xE0000000u) return 0;  // private peripheral bus
    if (address >= 0x42000000u) address = 0x40000000u + ((address - 0x42000000u) >> 5);
    if (address >= 0x40018000u) return 1;  // AHB: RCC, FLASH
    if (address >= 0x40010000u) return 2;  // APB2
    return 3;                              // APB1
}

}  // namespace vardo::emu
