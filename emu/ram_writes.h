// Stores to RAM without the engine's needless look for code on every one (see ram_writes.cpp;
// built with the CMake option VARDO_EMU_FAST_RAM_STORES, else these do nothing).
#pragma once

#include <cstdint>

namespace vardo::emu {

// One engine's side of it: whether code has run from its SRAM, and its CPU (as the engine's
// TLB fills name it).
struct RamWrites {
    bool code_in_sram = false;
    bool watched = false;  // a debugger may watch its memory: every store takes the slow path
    void* cpu = nullptr;
};
// The engine running on this thread now (nullptr: none): while no code has run from its
// SRAM, its TLB takes SRAM's pages as free of code, so that stores to them take the engine's
// fast path, as loads do.
void ram_writes_running(RamWrites* engine);
// A debugger in place (breakpoints, watchpoints, steps) or gone: a watchpoint is met in the
// slow path, also by code translated before it was set, so while one may be there the TLB
// keeps every mark (emptied once when the debugger comes).
void ram_writes_watched(RamWrites* engine, bool watched);

// Code has been translated from writable memory: from now on, for the whole process, every
// store to RAM looks for translated code to drop, as the engine does by itself; and the
// running engine's TLB is emptied, its SRAM pages filled again marked as holding code.
void note_code_in_ram();
// Whether stores to RAM take the short way now.
bool ram_writes_fast();
// Stores (and other writes to RAM) that went without the look, in this process.
uint64_t ram_writes_skipped();
// TLB entries of SRAM pages made free of the mark (their stores on the fast path), likewise.
uint64_t ram_writes_unmarked();

}  // namespace vardo::emu
