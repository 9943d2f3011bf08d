/*
 * Gives a debugger its hold on the emulated core by way of Unicorn hooks. Breakpoints and the end
 * of a step are code hooks that arrive in on_code, watchpoints are memory hooks that arrive in
 * on_watch, and both stop the run through the halt_ callback, with true for at once and false for
 * the end of the block. Memory requests try the memory map first and go to the board's registers
 * only when it has no bytes for the range.
 */
#include "emu/debug_access.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <exception>

namespace vardo::emu {

// The engine, memory map and board are held by pointer and reference, so they must outlive this
// object. The hooks also carry `this` as their user pointer, which ties them to its address.
DebugAccess::DebugAccess(uc_struct* uc, MemoryMap& memory, sim::Board& board,
                         std::function<void(bool)> halt, std::function<void()> registers_written,
                         std::function<bool()> stepped)
    : uc_(uc),
      memory_(memory),
      board_(board),
      halt_(std::move(halt)),
      registers_written_(std::move(registers_written)),
      stepped_(std::move(stepped)) {}

DebugAccess::~DebugAccess() = default;

// The engine looks for code hooks when it translates: the code translated with the address
// in it is dropped (only that), and translated again with the hook or without it.
bool DebugAccess::add_code_hook(uint32_t address, uint64_t& hook) {
    uc_hook h;
    // Begin and end are both inclusive, so passing the same address twice limits the hook to that
    // address.
    if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(code_hook), this,
                    uint64_t{address}, uint64_t{address}) != UC_ERR_OK)
        return false;
    hook = h;
    uc_ctl_remove_cache(uc_, uint64_t{address}, uint64_t{address} + 2);
    return true;
}

void DebugAccess::remove_code_hook(uint32_t address, uint64_t hook) {
    uc_hook_del(uc_, hook);
    uc_ctl_remove_cache(uc_, uint64_t{address}, uint64_t{address} + 2);
}

namespace {

// An address without memory reads as 0, which is neither an IT instruction nor the start of a
// 4-byte one, so the scans below need no error path.
uint32_t halfword(const MemoryMap& m, uint32_t a) {
    const uint8_t* p = m.bytes(a, 2);
    return p ? uint32_t{p[0]} | uint32_t{p[1]} << 8 : 0;
}

// The top five bits tell the length: 0xE800 and above start a 4-byte instruction, while 0xE000 (a
// plain branch) gives 0xE0 and counts as 2.
uint32_t thumb_size(uint32_t first_half) {
    return (first_half >> 8 & 0xF8) >= 0xE8 ? 4 : 2;
}

}  // namespace

uint32_t DebugAccess::after_it_block(uint32_t address) const {
    const uint32_t h = halfword(memory_, address);
    if ((h & 0xFF00) != 0xBF00 || (h & 0xF) == 0) return 0;  // not IT (a hint)
    // The lowest set bit of the mask ends the block: 0b1000 shifts three times and leaves 1
    // instruction, 0b0100 leaves 2, and an odd mask leaves all 4. The mask is known to be nonzero
    // here, so the loop ends.
    unsigned count = 4;
    for (uint32_t mask = h & 0xF; !(mask & 1); mask >>= 1) --count;
    uint32_t a = address + 2;
    for (unsigned i = 0; i < count; ++i) a += thumb_size(halfword(memory_, a));
    return a;
}

uint32_t DebugAccess::it_block_of(uint32_t address) const {
    // An IT instruction covers up to four instructions of up to four bytes after it.
    for (uint32_t back = 2; back <= 16; back += 2) {
        if (address < back) break;
        const uint32_t it = address - back;
        const uint32_t end = after_it_block(it);
        if (!end || address >= end) continue;
        // Being within the range is not enough: walking from the first instruction accepts the
        // address only if an instruction starts there, not if it is the second half of a 4-byte
        // one.
        for (uint32_t a = it + 2; a < end; a += thumb_size(halfword(memory_, a)))
            if (a == address) return it;
    }
    return 0;
}

bool DebugAccess::set_breakpoint(uint32_t address, bool on) {
    address &= ~1u;
    auto it = std::find_if(breakpoints_.begin(), breakpoints_.end(),
                           [&](const Breakpoint& b) { return b.address == address; });
    // Setting a breakpoint that exists, or clearing one that does not, succeeds without touching
    // the hooks.
    if (on == (it != breakpoints_.end())) return true;
    if (!on) {
        // Copied out first, because erase invalidates the iterator.
        const uint32_t at = it->at;
        const uint64_t hook = it->hook;
        breakpoints_.erase(it);
        remove_code_hook(at, hook);
        return true;
    }
    const uint32_t block = it_block_of(address);
    const uint32_t at = block ? block : address;
    uint64_t hook = 0;
    // The entry is added only once the engine has the hook, so a failure leaves the list as it
    // was.
    if (!add_code_hook(at, hook)) return false;
    breakpoints_.push_back({address, at, hook});
    return true;
}

void DebugAccess::set_step_stop(uint32_t address) {
    if (address == step_stop_) return;
    if (step_stop_) remove_code_hook(step_stop_, step_hook_);
    // Cleared before the new hook is tried: if that fails, no step stop is recorded and idle()
    // does not count one.
    step_stop_ = 0;
    if (address && add_code_hook(address, step_hook_)) step_stop_ = address;
}

// The engine takes a plain function pointer, so the object comes back through the user argument.
void DebugAccess::code_hook(uc_struct*, uint64_t address, uint32_t, void* user) {
    static_cast<DebugAccess*>(user)->on_code(static_cast<uint32_t>(address));
}

// Before the instruction at `address` runs.
void DebugAccess::on_code(uint32_t address) {
    // When the step's instruction has not started yet, this falls through, and a breakpoint on the
    // same address can still halt.
    if (address == step_stop_ && stepped_()) return halt_(true);
    for (const auto& b : breakpoints_) {
        if (b.at != address) continue;
        // The pass is used up by one execution, so the next arrival at this address halts. Hook
        // addresses are even, so 1 can stand for no pass.
        if (address == pass_) {
            pass_ = 1;
            return;
        }
        return halt_(true);
    }
}

void DebugAccess::watch_hook(uc_struct*, int type, uint64_t address, int, int64_t, void* user) {
    static_cast<DebugAccess*>(user)->on_watch(type == UC_MEM_WRITE, static_cast<uint32_t>(address));
}

bool DebugAccess::set_watchpoint(uint32_t address, uint32_t length, int kind, bool on) {
    if (kind < 2 || kind > 4 || length == 0 || !in_sram(address, length)) return false;
    auto it = std::find_if(watchpoints_.begin(), watchpoints_.end(), [&](const Watchpoint& w) {
        // All three values must match, so removing a write watchpoint leaves a read watchpoint on
        // the same bytes in place.
        return w.address == address && w.length == length && w.kind == kind;
    });
    if (!on) {
        if (it != watchpoints_.end()) {
            uc_hook_del(uc_, it->hook);
            watchpoints_.erase(it);
        }
        return true;
    }
    if (it != watchpoints_.end()) return true;
    int type = kind == 2   ? UC_HOOK_MEM_WRITE
               : kind == 3 ? UC_HOOK_MEM_READ
                           : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
    uc_hook h;
    // The end is inclusive: 4 bytes at 0x20000000 end at 0x20000003. The check for a zero length
    // above keeps the subtraction from going below the start.
    if (uc_hook_add(uc_, &h, type, reinterpret_cast<void*>(watch_hook), this, address,
                    address + length - 1) != UC_ERR_OK)
        return false;
    watchpoints_.push_back({address, length, kind, h});
    return true;
}

void DebugAccess::on_watch(bool write, uint32_t address) {
    // The handler is not told which watchpoint's hook fired, so address and direction are matched
    // again. The first match in the list is the one reported.
    for (const auto& w : watchpoints_) {
        if (address < w.address || address - w.address >= w.length) continue;
        if ((w.kind == 2 && !write) || (w.kind == 3 && write)) continue;
        watch_hit_ = {w.kind, address};
        halt_(false);
        return;
    }
}

bool DebugAccess::read(uint32_t a, uint8_t* out, uint32_t n) {
    if (n == 0) return true;
    if (const uint8_t* p = memory_.bytes(a, n)) {
        std::memcpy(out, p, n);
        return true;
    }
    if (!in_registers(a) || !in_registers(a + n - 1)) return false;
    // Registers: in the widest aligned accesses that fit.
    try {
        for (uint32_t i = 0; i < n;) {
            uint32_t at = a + i;
            // Seven bytes from an address ending in 2 are read as 2, then 4, then 1.
            unsigned size = (at % 4 == 0 && n - i >= 4) ? 4 : (at % 2 == 0 && n - i >= 2) ? 2 : 1;
            uint32_t v = board_.read(at, size);
            board_.take_poll_hint();  // what a read tells the core's polls is not for it
            board_.take_holds_until();
            for (unsigned k = 0; k < size; ++k) out[i + k] = static_cast<uint8_t>(v >> (8 * k));
            i += size;
        }
    } catch (const std::exception&) {
        // Bytes read before the exception are already in `out`, so its contents mean nothing when
        // the result is false.
        return false;
    }
    return true;
}

bool DebugAccess::write(uint32_t a, const uint8_t* in, uint32_t n) {
    if (n == 0) return true;
    if (uint8_t* p = memory_.sram_bytes(a, n)) {
        std::memcpy(p, in, n);
        uc_ctl_remove_cache(uc_, uint64_t{a}, uint64_t{a} + n);  // code may run from SRAM
        return true;
    }
    if (!in_registers(a) || !in_registers(a + n - 1)) return false;
    try {
        for (uint32_t i = 0; i < n;) {
            uint32_t at = a + i;
            unsigned size = (at % 4 == 0 && n - i >= 4) ? 4 : (at % 2 == 0 && n - i >= 2) ? 2 : 1;
            uint32_t v = 0;
            // The lowest address supplies the lowest byte: 34 12 becomes 0x1234.
            for (unsigned k = 0; k < size; ++k) v |= uint32_t{in[i + k]} << (8 * k);
            board_.write(at, v, size);
            i += size;
        }
    } catch (const std::exception&) {
        return false;
    }
    registers_written_();
    return true;
}

}  // namespace vardo::emu
