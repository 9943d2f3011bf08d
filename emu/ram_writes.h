// Stores to RAM without the engine's needless look for code on every one (see ram_writes.cpp;
// built with the CMake option VARDO_EMU_FAST_RAM_STORES, else these do nothing).
#pragma once

#include <cstdint>

namespace vardo::emu {

// Code has been translated from writable memory: from now on, for the whole process, every
// store to RAM looks for translated code to drop, as the engine does by itself.
void note_code_in_ram();
// Whether stores to RAM take the short way now.
bool ram_writes_fast();
// Stores (and other writes to RAM) that took it, in this process.
uint64_t ram_writes_skipped();

}  // namespace vardo::emu
