// The engine's core registers and condition flags read and written where the engine keeps
// them, instead of through its register calls (see reg_file.cpp; built with the CMake option
// VARDO_EMU_DIRECT_REGS, else every access goes through the engine's calls).
//
// Each call costs some 40-60 host instructions (a switch over every register of every
// mode, an xPSR write rebuilding the exception state); the microsecond wait done whole reads
// three registers and writes four about 170 thousand times a simulated second.
#pragma once

#include <cstdint>

struct uc_struct;

namespace vardo::emu {

class RegFile {
  public:
    // The registers of `uc` in place, when its layout is the one known and checked here
    // through the engine's own calls (which it leaves with the values they had); else none.
    // Call before the engine first runs.
    void find(uc_struct* uc);
    bool direct() const { return env_ != nullptr; }

    // r0..r14 (SP is the active stack pointer). Only while direct().
    uint32_t r(unsigned n) const { return env_[n]; }
    void set_r(unsigned n, uint32_t v) { env_[n] = v; }
    // NZCV as xPSR holds them (bits 31..28).
    uint32_t nzcv() const {
        return (env_[kNF] & 0x80000000u) | (env_[kZF] == 0 ? 0x40000000u : 0) |
               (env_[kCF] & 1) << 29 | (env_[kVF] & 0x80000000u) >> 3;
    }
    void set_nzcv(uint32_t f) {
        env_[kNF] = f;
        env_[kZF] = ~f & 0x40000000u;
        env_[kCF] = (f >> 29) & 1;
        env_[kVF] = (f << 3) & 0x80000000u;
    }
    // Inside an IT block (xPSR's IT bits not all zero).
    bool in_it_block() const { return env_[kCondexec] != 0; }

  private:
    // Word offsets in the engine's state: the flags as it caches them (N and V in bit 31, Z
    // set when the word is 0, C as 0 or 1) and the IT bits.
    static constexpr unsigned kCF = 520 / 4, kVF = 524 / 4, kNF = 528 / 4, kZF = 532 / 4,
                              kCondexec = 548 / 4;
    uint32_t* env_ = nullptr;
};

}  // namespace vardo::emu
