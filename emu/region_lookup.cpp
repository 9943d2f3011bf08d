// The engine's region look-up remembered, on Debian 12's Unicorn engine (2.0.1).
//
// Each access the engine makes through its slow path (every register access, and loads and
// stores its TLB does not hold) first asks which mapped region the address is in: a binary
// search over the regions (the index of the last hit that it keeps is never set in this
// version), some 70 host instructions each time. The engine reaches it through its own
// exported function, through its procedure linkage table, so a definition here takes its
// place for the whole process: it asks the engine's own function once per 1 KiB page and
// engine, and answers from what it remembers after that.
//
// That holds while the regions stay as they are: every region this emulator maps starts and
// ends on a 1 KiB boundary (memory_map.h), so a page lies in one region or in none; an
// address in none is asked every time (nothing is remembered for it, so a bus fault is found
// and reported as before). The regions are mapped when a core is made and unmapped when it
// is closed: both forget everything (a generation count every thread compares). Another
// engine version loaded passes every call through.
#include "emu/region_lookup.h"

#include "emu/engine_function.h"

#include <unicorn/unicorn.h>

#include <atomic>
#include <cstdint>

#if defined(VARDO_EMU_REGION_CACHE) && \
    !(UC_API_MAJOR == 2 && UC_API_MINOR == 0 && UC_API_PATCH == 1)
#error "VARDO_EMU_REGION_CACHE replaces a function of the Unicorn engine 2.0.1"
#endif

#ifdef VARDO_EMU_REGION_CACHE

namespace {

std::atomic<uint64_t> generation{1};

struct Slot {
    const void* uc = nullptr;
    uint64_t page = 0, generation = 0;
    void* region = nullptr;
};
constexpr unsigned kSlots = 64;  // direct-mapped by page
thread_local Slot slots[kSlots];

using LookupFn = void* (*)(void*, uint64_t);

}  // namespace

// The engine's function, as this version has it: the region mapped at `address`, or null.
extern "C" void* memory_mapping(void* uc, uint64_t address) {
    static const LookupFn real = vardo::emu::engine_function<LookupFn>("memory_mapping");
    if (!vardo::emu::engine_is_2_0_1()) return real(uc, address);
    const uint64_t page = address >> 10;
    const uint64_t now = generation.load(std::memory_order_relaxed);
    Slot& s = slots[page % kSlots];
    if (s.uc == uc && s.page == page && s.generation == now) return s.region;
    void* region = real(uc, address);
    if (region) s = {uc, page, now, region};
    return region;
}

#endif

namespace vardo::emu {

void region_lookup_forget() {
#ifdef VARDO_EMU_REGION_CACHE
    generation.fetch_add(1, std::memory_order_relaxed);
#endif
}

}  // namespace vardo::emu
