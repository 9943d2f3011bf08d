// Stores to RAM at the speed of loads, on Debian 12's Unicorn engine (2.0.1).
//
// That engine sends every guest store to writable RAM down its slow path, to look for
// translated code on the page, whether the page ever held code or not: a page is never
// marked free of code. Each such store locks a page collection (allocating a tree) and
// looks the page up, about 100 ns on top of the 35 ns of the slow path itself; an image
// that keeps its stack busy makes millions of them per simulated second.
//
// The engine reaches that look-up through three of its own exported functions, through its
// procedure linkage table, so a definition here takes their place for the whole process.
// While no code has been translated from writable memory (`note_code_in_ram` says when it
// has), a store cannot hit translated code: the collection is a marker and the look-up is
// skipped. From then on every call goes to the engine's own functions, which find the code
// that a store overwrites. The lock is only a lock (the engine runs one thread here), so the
// engine's other callers get the marker as well and do their own look-ups page by page.
//
// The look is reached only from the engine's slow path for stores, where its TLB sends every
// store to writable RAM (the page is marked as not yet seen written, and this engine never
// unmarks it). So while no code has run from an engine's SRAM, a TLB entry it makes for an
// SRAM page is unmarked at once (the engine's own tlb_set_dirty, as QEMU does once a page is
// known to hold no code): its stores then take the fast path, as loads do. When code first
// runs from its SRAM, that engine's TLB is emptied: entries made from then on keep the mark,
// and stores find the code. The block hook sees the code before any of it runs.
//
// Built with the CMake option VARDO_EMU_FAST_RAM_STORES (on by default for the engine version
// this was measured on), and active only when the engine loaded is that version too: any
// other passes every call through. Without the option, every store takes the engine's way.
#include "emu/ram_writes.h"

#include "emu/engine_function.h"
#include "emu/memory_map.h"

#include <unicorn/unicorn.h>

#include <atomic>
#include <cstdint>

#if defined(VARDO_EMU_FAST_RAM_STORES) && \
    !(UC_API_MAJOR == 2 && UC_API_MINOR == 0 && UC_API_PATCH == 1)
#error "VARDO_EMU_FAST_RAM_STORES needs the signatures of the Unicorn engine 2.0.1"
#endif

namespace vardo::emu {

#ifdef VARDO_EMU_FAST_RAM_STORES
namespace {

using LockFn = void* (*)(void*, uint64_t, uint64_t);
using UnlockFn = void (*)(void*);
using PageFastFn = void (*)(void*, void*, uint64_t, int, uintptr_t);
// (cpu, vaddr, paddr, attrs, prot, mmu_idx, size): target addresses are 32 bits here.
using SetPageFn = void (*)(void*, uint32_t, uint64_t, uint32_t, int, int, uint32_t);
using SetDirtyFn = void (*)(void*, uint32_t);
using FlushFn = void (*)(void*);
constexpr int kPageWrite = 2;  // the engine's PAGE_WRITE

thread_local RamWrites* running = nullptr;

char marker;  // the collection handed out while no code lives in writable memory
std::atomic<bool> code_in_ram{false};
std::atomic<uint64_t> skipped{0};  // one engine thread writes it: no locked increment
std::atomic<uint64_t> unmarked{0};

bool fast() {
    return !code_in_ram.load(std::memory_order_relaxed) && engine_is_2_0_1();
}

}  // namespace

void note_code_in_ram() {
    code_in_ram.store(true, std::memory_order_relaxed);
    RamWrites* e = running;
    if (!e || e->code_in_sram) return;
    e->code_in_sram = true;
    if (e->cpu) {
        static const FlushFn flush = engine_function<FlushFn>("tlb_flush_arm");
        flush(e->cpu);
    }
}

void ram_writes_running(RamWrites* e) {
    running = e;
}

void ram_writes_watched(RamWrites* e, bool watched) {
    if (e->watched == watched) return;
    e->watched = watched;
    if (watched && e->cpu) {
        static const FlushFn flush = engine_function<FlushFn>("tlb_flush_arm");
        flush(e->cpu);
    }
}

bool ram_writes_fast() {
    return fast();
}

uint64_t ram_writes_skipped() {
    return skipped.load(std::memory_order_relaxed);
}

uint64_t ram_writes_unmarked() {
    return unmarked.load(std::memory_order_relaxed);
}

}  // namespace vardo::emu

using namespace vardo::emu;

// The engine's signatures, as this version has them.
extern "C" {

void* page_collection_lock_arm(void* uc, uint64_t start, uint64_t end) {
    if (fast()) return &marker;
    static const LockFn real = engine_function<LockFn>("page_collection_lock_arm");
    return real(uc, start, end);
}

void page_collection_unlock_arm(void* set) {
    if (set == &marker) return;
    static const UnlockFn real = engine_function<UnlockFn>("page_collection_unlock_arm");
    real(set);
}

void tb_invalidate_phys_page_fast_arm(void* uc, void* pages, uint64_t start, int len,
                                      uintptr_t retaddr) {
    if (pages == &marker) {
        skipped.store(skipped.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return;
    }
    static const PageFastFn real = engine_function<PageFastFn>("tb_invalidate_phys_page_fast_arm");
    real(uc, pages, start, len, retaddr);
}

void tlb_set_page_with_attrs_arm(void* cpu, uint32_t vaddr, uint64_t paddr, uint32_t attrs,
                                 int prot, int mmu_idx, uint32_t size) {
    static const SetPageFn real = engine_function<SetPageFn>("tlb_set_page_with_attrs_arm");
    real(cpu, vaddr, paddr, attrs, prot, mmu_idx, size);
    RamWrites* e = running;
    if (!e || e->code_in_sram || e->watched || !(prot & kPageWrite) || !in_sram(vaddr) ||
        !engine_is_2_0_1())
        return;
    e->cpu = cpu;
    static const SetDirtyFn set_dirty = engine_function<SetDirtyFn>("tlb_set_dirty_arm");
    set_dirty(cpu, vaddr);
    unmarked.store(unmarked.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
}

#else  // every store takes the engine's own way

void note_code_in_ram() {}

void ram_writes_running(RamWrites*) {}

void ram_writes_watched(RamWrites*, bool) {}

bool ram_writes_fast() {
    return false;
}

uint64_t ram_writes_skipped() {
    return 0;
}

uint64_t ram_writes_unmarked() {
    return 0;
}

}  // namespace vardo::emu

#endif
