#include "emu/debug_access.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <exception>

namespace vardo::emu {

DebugAccess::DebugAccess(uc_struct* uc, MemoryMap& memory, sim::Board& board,
                         std::function<void()> halt, std::function<void()> registers_written)
    : uc_(uc),
      memory_(memory),
      board_(board),
      halt_(std::move(halt)),
      registers_written_(std::move(registers_written)) {}

DebugAccess::~DebugAccess() = default;

// Breakpoints are the engine's exits: translated code ends before them and the engine
// returns there, so the code between them runs as fast as without a debugger.
bool DebugAccess::set_breakpoint(uint32_t address, bool on) {
    address &= ~1u;
    auto it = std::find(breakpoints_.begin(), breakpoints_.end(), address);
    if (on == (it != breakpoints_.end())) return true;
    if (on)
        breakpoints_.push_back(address);
    else
        breakpoints_.erase(it);
    return apply_exits(true);
}

bool DebugAccess::apply_exits(bool on) {
    std::vector<uint64_t> exits(breakpoints_.begin(), breakpoints_.end());
    bool ok = true;
    if (exits.empty() || !on) {
        uc_ctl_exits_disable(uc_);
    } else {
        uc_ctl_exits_enable(uc_);
        ok = uc_ctl_set_exits(uc_, exits.data(), exits.size()) == UC_ERR_OK;
    }
    uc_ctl_flush_tlb(uc_);  // the engine's translation-block flush
    return ok;
}

bool DebugAccess::at_breakpoint(uint32_t pc) const {
    return std::find(breakpoints_.begin(), breakpoints_.end(), pc & ~1u) != breakpoints_.end();
}

void DebugAccess::watch_hook(uc_struct*, int type, uint64_t address, int, int64_t, void* user) {
    static_cast<DebugAccess*>(user)->on_watch(type == UC_MEM_WRITE, static_cast<uint32_t>(address));
}

bool DebugAccess::set_watchpoint(uint32_t address, uint32_t length, int kind, bool on) {
    if (kind < 2 || kind > 4 || length == 0 || !in_sram(address, length)) return false;
    auto it = std::find_if(watchpoints_.begin(), watchpoints_.end(), [&](const Watchpoint& w) {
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
    if (uc_hook_add(uc_, &h, type, reinterpret_cast<void*>(watch_hook), this, address,
                    address + length - 1) != UC_ERR_OK)
        return false;
    watchpoints_.push_back({address, length, kind, h});
    return true;
}

void DebugAccess::on_watch(bool write, uint32_t address) {
    for (const auto& w : watchpoints_) {
        if (address < w.address || address - w.address >= w.length) continue;
        if ((w.kind == 2 && !write) || (w.kind == 3 && write)) continue;
        watch_hit_ = {w.kind, address};
        halt_();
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
            unsigned size = (at % 4 == 0 && n - i >= 4) ? 4 : (at % 2 == 0 && n - i >= 2) ? 2 : 1;
            uint32_t v = board_.read(at, size);
            board_.take_poll_hint();
            for (unsigned k = 0; k < size; ++k) out[i + k] = static_cast<uint8_t>(v >> (8 * k));
            i += size;
        }
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool DebugAccess::write(uint32_t a, const uint8_t* in, uint32_t n) {
    if (n == 0) return true;
    if (uint8_t* p = memory_.sram_bytes(a, n)) {
        std::memcpy(p, in, n);
        uc_ctl_remove_cache(uc_, a, a + n);  // code may run from SRAM
        return true;
    }
    if (!in_registers(a) || !in_registers(a + n - 1)) return false;
    try {
        for (uint32_t i = 0; i < n;) {
            uint32_t at = a + i;
            unsigned size = (at % 4 == 0 && n - i >= 4) ? 4 : (at % 2 == 0 && n - i >= 2) ? 2 : 1;
            uint32_t v = 0;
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
