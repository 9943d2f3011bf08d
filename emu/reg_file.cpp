// The engine's registers in place, on Debian 12's Unicorn engine (2.0.1).
//
// The engine keeps a Cortex-M3's core registers as sixteen words at the start of its CPU
// state, and the condition flags in four words of their own further on (QEMU's flag cache),
// the IT bits in another. Its register calls read and write those same words, so reading and
// writing them here is what the calls do, without the calls.
//
// The state is found through one of the engine's own exported functions, which it reaches
// through its procedure linkage table and which is handed the state: a definition here takes
// its place for the whole process, notes the state and passes the call on. An xPSR write
// through the engine's call reaches it. The layout is then checked through the engine's own
// calls: registers and flags written by them must read here as expected, and written here
// must read back through them; any difference, another engine version, or the CMake option
// VARDO_EMU_DIRECT_REGS off, and every access goes through the calls.
#include "emu/reg_file.h"

#include "emu/engine_function.h"

#include <unicorn/unicorn.h>

#include <initializer_list>

#if defined(VARDO_EMU_DIRECT_REGS) && !(UC_API_MAJOR == 2 && UC_API_MINOR == 0 && UC_API_PATCH == 1)
#error "VARDO_EMU_DIRECT_REGS needs the layout of the Unicorn engine 2.0.1"
#endif

#ifdef VARDO_EMU_DIRECT_REGS

namespace {

thread_local uint32_t* noted = nullptr;  // the state the engine last handed the function below

using WriteExceptionFn = void (*)(void*, uint32_t);

}  // namespace

// The engine's function, as this version has it: sets the exception number of xPSR.
extern "C" void write_v7m_exception_arm(void* env, uint32_t exception) {
    static const WriteExceptionFn real =
        vardo::emu::engine_function<WriteExceptionFn>("write_v7m_exception_arm");
    noted = static_cast<uint32_t*>(env);
    real(env, exception);
}

#endif

namespace vardo::emu {

namespace {

// The engine's ids of r0..r14.
int reg_id(unsigned n) {
    if (n <= 12) return UC_ARM_REG_R0 + static_cast<int>(n);
    return n == 13 ? UC_ARM_REG_SP : UC_ARM_REG_LR;
}

uint32_t get(uc_struct* uc, int id) {
    uint32_t v = 0;
    uc_reg_read(uc, id, &v);
    return v;
}

void put(uc_struct* uc, int id, uint32_t v) {
    uc_reg_write(uc, id, &v);
}

}  // namespace

void RegFile::find(uc_struct* uc) {
    env_ = nullptr;
#ifdef VARDO_EMU_DIRECT_REGS
    if (!engine_is_2_0_1()) return;

    uint32_t saved[15];
    for (unsigned n = 0; n < 15; ++n) saved[n] = get(uc, reg_id(n));
    const uint32_t xpsr = get(uc, UC_ARM_REG_XPSR);
    noted = nullptr;
    put(uc, UC_ARM_REG_XPSR, xpsr);
    uint32_t* const env = noted;
    bool same = env != nullptr;

    for (uint32_t round = 0; round < 2 && same; ++round) {
        for (unsigned n = 0; n < 15; ++n) put(uc, reg_id(n), 0x5A000000u | n << 8 | round);
        for (unsigned n = 0; n < 15; ++n) same = same && env[n] == (0x5A000000u | n << 8 | round);
        for (unsigned n = 0; n < 15; ++n) env[n] = 0xA5000000u | n << 8 | round;
        for (unsigned n = 0; n < 15; ++n)
            same = same && get(uc, reg_id(n)) == (0xA5000000u | n << 8 | round);
    }
    if (same) {
        env_ = env;
        constexpr uint32_t kThumb = 1u << 24;
        for (uint32_t f = 0; f < 16 && same; ++f) {
            const uint32_t want = f << 28;
            put(uc, UC_ARM_REG_XPSR, kThumb | want);
            same = nzcv() == want && !in_it_block();
            set_nzcv(~want & 0xF0000000u);
            same = same && (get(uc, UC_ARM_REG_XPSR) & 0xF0000000u) == (~want & 0xF0000000u);
        }
        for (uint32_t it : {0x00000400u, 0x0000FC00u, 0x06000000u}) {
            put(uc, UC_ARM_REG_XPSR, kThumb | it);
            same = same && in_it_block();
        }
        if (!same) env_ = nullptr;
    }

    put(uc, UC_ARM_REG_XPSR, xpsr);
    for (unsigned n = 0; n < 15; ++n) put(uc, reg_id(n), saved[n]);
#else
    (void)uc;
#endif
}

}  // namespace vardo::emu
